/*
 * Helpers shared by the windows: a validator that only limits length and the limits for the four
 * address boxes, reading and writing those boxes as one panel, marking the base buttons without
 * firing their signals, palette colours, a text box that stores CRLF line ends, and the rule that
 * keeps child windows enabled while their opener is disabled.
 */
#include "dravik/windows/widgets.h"

#include <QEvent>
#include <QPalette>

#include "dravik/core/number_base.h"

namespace dravik::windows {

// Only length is judged: any text up to limit_ characters is Acceptable, and longer text is
// Invalid, so the keystroke is refused; characters are not checked.
QValidator::State MaxLengthValidator::validate(QString& input, int& /*position*/) const {
  return input.size() <= limit_ ? Acceptable : Invalid;
}

// Reuses the box's validator when it is a MaxLengthValidator, so repeated base switches don't pile
// up validators; otherwise a new one is parented to the box.
void SetTypingLimit(QLineEdit* box, int limit) {
  if (auto* v = const_cast<MaxLengthValidator*>(
          dynamic_cast<const MaxLengthValidator*>(box->validator()))) {
    v->setLimit(limit);
  } else {
    box->setValidator(new MaxLengthValidator(limit, box));
  }
}

// In decimal all four boxes share one limit; in hex the element ID box has its own limit and the
// other three share another.
void SetAddressLimits(QLineEdit* const (&boxes)[4], core::NumberBase base) {
  for (int i = 0; i < 4; ++i) {
    const int limit = base == core::NumberBase::Decimal ? core::kDecimalLimit
                      : i == 0                          ? core::kHexElementIdLimit
                                                        : core::kHexPartLimit;
    SetTypingLimit(boxes[i], limit);
  }
}

core::AddressPanel ReadAddressBoxes(QLineEdit* const (&boxes)[4], const QRadioButton* decimal) {
  core::AddressPanel panel;
  panel.base = decimal->isChecked() ? core::NumberBase::Decimal : core::NumberBase::Hex;
  panel.elementId = ToStd(boxes[0]->text());
  panel.recordNo = ToStd(boxes[1]->text());
  panel.offset = ToStd(boxes[2]->text());
  panel.length = ToStd(boxes[3]->text());
  return panel;
}

void WriteAddressBoxes(QLineEdit* const (&boxes)[4], QRadioButton* hex, QRadioButton* decimal,
                       const core::AddressPanel& panel) {
  MarkBase(hex, decimal, panel.base);
  SetAddressLimits(boxes, panel.base);
  boxes[0]->setText(ToQt(panel.elementId));
  boxes[1]->setText(ToQt(panel.recordNo));
  boxes[2]->setText(ToQt(panel.offset));
  boxes[3]->setText(ToQt(panel.length));
}

void MarkBase(QRadioButton* hex, QRadioButton* decimal, core::NumberBase base) {
  // Both buttons are blocked, so checking one (and the other unchecking) fires no toggled handler;
  // the windows can show a base without running the base-switch logic.
  const QSignalBlocker quietHex(hex);
  const QSignalBlocker quietDecimal(decimal);
  (base == core::NumberBase::Hex ? hex : decimal)->setChecked(true);
}

// Returns 0 when the box has no MaxLengthValidator.
int TypingLimit(const QLineEdit* box) {
  auto* v = dynamic_cast<const MaxLengthValidator*>(box->validator());
  return v ? v->limit() : 0;
}

MultiLineBox::MultiLineBox(QWidget* parent) : QPlainTextEdit(parent) {
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Typed text is stored with CRLF line ends, so "a\nb" becomes "a\r\nb"; setting_ skips this
  // while setText fills the box, so text_ then holds the given text exactly.
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (setting_) return;
    std::string typed = ToStd(toPlainText());
    std::string withCrLf;
    withCrLf.reserve(typed.size());
    for (char c : typed) {
      if (c == '\n') withCrLf += '\r';
      withCrLf += c;
    }
    text_ = std::move(withCrLf);
  });
}

void MultiLineBox::setText(const std::string& text) {
  text_ = text;
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Each CR directly before an LF is dropped from the shown text; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    shown += text[i];
  }
  setting_ = true;
  setPlainText(ToQt(shown));
  setting_ = false;
}

void SetBoxColour(QWidget* box, dravik::core::Rgb colour) {
  QPalette p = box->palette();
  p.setColor(QPalette::Base, QColor(colour.r, colour.g, colour.b));
  box->setPalette(p);
}

void SetTextColour(QWidget* widget, dravik::core::Rgb colour) {
  QPalette p = widget->palette();
  const QColor c(colour.r, colour.g, colour.b);
  p.setColor(QPalette::Text, c);
  p.setColor(QPalette::WindowText, c);
  widget->setPalette(p);
}

dravik::core::Rgb BoxColour(const QWidget* box) {
  const QColor c = box->palette().color(QPalette::Base);
  return {static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()),
          static_cast<uint8_t>(c.blue())};
}

// Qt disables a child window when its parent is disabled; the window is re-enabled at once unless
// it was disabled on its own (WA_ForceDisabled).
void KeepEnabledWithOpener(QWidget* window, const QEvent* event) {
  if (event->type() == QEvent::EnabledChange && !window->isEnabled() &&
      !window->testAttribute(Qt::WA_ForceDisabled)) {
    window->setEnabled(true);
  }
}

std::string ToStd(const QString& text) { return text.toStdString(); }
QString ToQt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace dravik::windows
