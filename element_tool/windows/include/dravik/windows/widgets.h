// Small pieces the windows share: boxes that keep their text as the tool
// wrote it, length limits that bind typing only, colours by palette role.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QValidator>
#include <QWidget>
#include <string>

#include "dravik/core/address.h"
#include "dravik/core/ports.h"

namespace dravik::windows {

// Limits what the user types to `limit` characters. Text the tool sets
// itself may be longer ("11170" in a four-character box) and is kept.
class MaxLengthValidator final : public QValidator {
 public:
  MaxLengthValidator(int limit, QObject* parent) : QValidator(parent), limit_(limit) {}
  void setLimit(int limit) { limit_ = limit; }
  int limit() const noexcept { return limit_; }
  State validate(QString& input, int& position) const override;

 private:
  int limit_;
};

// A one-line box's typing limit (none without one).
void SetTypingLimit(QLineEdit* box, int limit);
int TypingLimit(const QLineEdit* box);
// The typing limits of a window's four address boxes in a base: in Hex five
// characters for the element ID and four for the others, in Decimal five.
void SetAddressLimits(QLineEdit* const (&boxes)[4], core::NumberBase base);

// A window's address boxes and its Hex/Decimal pair as one panel. Marking a
// base checks its option without running the options' handlers.
core::AddressPanel ReadAddressBoxes(QLineEdit* const (&boxes)[4], const QRadioButton* decimal);
void WriteAddressBoxes(QLineEdit* const (&boxes)[4], QRadioButton* hex, QRadioButton* decimal,
                       const core::AddressPanel& panel);
void MarkBase(QRadioButton* hex, QRadioButton* decimal, core::NumberBase base);

// A multi-line box whose text is the tool's text exactly, CR LF line ends
// included; the widget shows the lines. What the user types is read back
// with CR LF line ends. "Locked" is read-only: the text stays selectable and
// keeps its colours.
class MultiLineBox final : public QPlainTextEdit {
 public:
  explicit MultiLineBox(QWidget* parent = nullptr);
  void setText(const std::string& text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  bool setting_ = false;
};

// Colours by palette role, so the style keeps drawing frames and focus.
void SetBoxColour(QWidget* box, dravik::core::Rgb colour);
void SetTextColour(QWidget* widget, dravik::core::Rgb colour);
dravik::core::Rgb BoxColour(const QWidget* box);

// For the changeEvent of a window that belongs to another (its opener): the
// opener is disabled while the window is open, and Qt disables a disabled
// widget's child windows with it; this window stays usable. A window
// disabled on its own stays disabled.
void KeepEnabledWithOpener(QWidget* window, const QEvent* event);

std::string ToStd(const QString& text);
QString ToQt(const std::string& text);

}  // namespace dravik::windows
