/*
 * Runs the element-list window: it loads a technology's element list file from the program folder
 * into a list, lets the user search it and pick a row, and turns the picked row into the four
 * address boxes and a raw address kept in the tool's shared state. The read button sends RDELEM
 * for the address in the boxes inside the tool's busy gate, and the write button hands the work to
 * WriteElement. While open, the window takes the main window's place: Open disables and hides the
 * main window, and Back or a close from the frame shows and enables it again. The search text and
 * the next search index live in the tool's state, not in the window.
 */
#include "dravik/windows/form12.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <fstream>
#include <sstream>

#include "dravik/core/element_commands.h"
#include "dravik/core/number_base.h"
#include "dravik/core/report.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"
#include "ui_form12.h"

namespace dravik::windows {

namespace {

// Colour the command status box returns to when the form is cleared.
constexpr core::Rgb kWhite{255, 255, 255};

// Every call in this file passes only a family and a size, so every font set here is bold.
QFont Font(const char* family, double points, bool bold = true) {
  QFont font(family);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

// Copies the texts in row order, so an index found in the copy is the same row index in the
// widget.
std::vector<std::string> ItemsOf(const QListWidget* list) {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(list->count()));
  for (int i = 0; i < list->count(); ++i) items.push_back(ToStd(list->item(i)->text()));
  return items;
}

}  // namespace

// The list stays empty until Open; the constructor only wires controls, sets limits and fonts,
// centres the window and runs Form_Load.
Form12::Form12(Tool& tool, const QPixmap& logo, QWidget* opener)
    : QWidget(opener, Qt::Window), tool_(tool), ui_(std::make_unique<Ui::Form12>()) {
  ui_->setupUi(this);
  // The order is element ID, record number, offset, length; Panel, SetPanel and the limit helpers
  // all rely on that index order.
  addressBoxes_[0] = ui_->txt12ElementID;
  addressBoxes_[1] = ui_->txt12RecordNo;
  addressBoxes_[2] = ui_->txt12Offset;
  addressBoxes_[3] = ui_->txt12Length;
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);

  // The fonts of the original form; several have point sizes with a
  // fraction, which a form file cannot hold.
  for (QGroupBox* frame :
       {ui_->frm12CommandStatus, ui_->frm12Rdelem, ui_->frm12Stelem, ui_->frm12SelectTable}) {
    frame->setFont(Font("Times New Roman", 9));
  }
  for (QLabel* label : {ui_->lbl12ElementID, ui_->lbl12RecordNo, ui_->lbl12Offset, ui_->lbl12Length,
                        ui_->lbl12PresentData, ui_->lbl12StelemData}) {
    label->setFont(Font("Times New Roman", 9));
  }
  ui_->txt12CommandStatus->setFont(Font("MS Sans Serif", 8.25));
  for (int i = 0; i < 4; ++i) {
    // These are the same limits SetAddressLimits gives for hex: the element ID box has its own,
    // and the other three share one.
    SetTypingLimit(addressBoxes_[i], i == 0 ? core::kHexElementIdLimit : core::kHexPartLimit);
    addressBoxes_[i]->setFont(Font("MS Sans Serif", 12));
  }
  ui_->txtsearch->setFont(Font("MS Sans Serif", 9.75));
  SetTypingLimit(ui_->txtsearch, 50);
  ui_->lst12SelectTable->setFont(Font("Microsoft Sans Serif", 8.25));
  SetTextColour(ui_->txt12Rdelem, {192, 0, 0});
  ui_->img12Quorvane->setPixmap(logo);

  // The group makes the two buttons exclusive, and each toggled handler acts only on the button
  // being turned on, so one switch runs one handler, not two.
  auto* bases = new QButtonGroup(this);
  bases->addButton(ui_->opt12Hex);
  bases->addButton(ui_->opt12Decimal);
  connect(ui_->opt12Hex, &QRadioButton::toggled, this, [this](bool on) {
    if (on) opt12Hex_Click();
  });
  connect(ui_->opt12Decimal, &QRadioButton::toggled, this, [this](bool on) {
    if (on) opt12Decimal_Click();
  });
  connect(ui_->cmd12Rdelem, &QPushButton::clicked, this, [this] { cmd12Rdelem_Click(); });
  connect(ui_->cmd12Stelem, &QPushButton::clicked, this, [this] { cmd12Stelem_Click(); });
  connect(ui_->txtsearch, &QLineEdit::textChanged, this, [this] { txtsearch_Change(); });
  connect(ui_->Bsearch, &QPushButton::clicked, this, [this] { Bsearch_Click(); });
  connect(ui_->Bfindnext, &QPushButton::clicked, this, [this] { Bfindnext_Click(); });
  connect(ui_->lst12SelectTable, &QListWidget::itemClicked, this,
          [this] { lst12SelectTable_Click(); });
  connect(ui_->cmd12Restart, &QPushButton::clicked, this, [this] { cmd12Restart_Click(); });
  connect(ui_->cmdFormClear, &QPushButton::clicked, this, [this] { cmdFormClear_Click(); });
  connect(ui_->cmd12Back, &QPushButton::clicked, this, [this] { cmd12Back_Click(); });

  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  Form_Load();
}

Form12::~Form12() = default;

void Form12::Form_Load() {
  // The list scrolls sideways as far as its longest item reaches.
  ui_->lst12SelectTable->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ui_->Bsearch->setEnabled(false);
  // The blocker stops clear() from firing txtsearch_Change, which would enable Search again and
  // empty the stored search text.
  const QSignalBlocker quiet(ui_->txtsearch);
  ui_->txtsearch->clear();
}

// Must run before the window is used: it disables the main window, titles the window after the
// technology and fills the list.
void Form12::Open(const std::string& technology) {
  setEnabled(true);
  setWindowTitle(ToQt(technology + " All Seem Elements"));
  tool_.main().setEnabled(false);
  LoadElementTableList(technology);
}

// Rows are appended, not replaced, so list row k and rows_[k] always describe the same element;
// Back and a close from the frame empty both.
void Form12::LoadElementTableList(const std::string& technology) {
  tool_.main().hide();
  show();
  raise();
  const auto file = tool_.ports().programFolder / core::ElementListFileName(technology);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // A file that cannot be opened or fails while being read shows the missing-list message and adds
  // no rows.
  if (!in || in.bad()) {
    tool_.sink().Show(core::ElementListMissingMessage(technology));
    return;
  }
  for (core::ElementListRow& row : core::ParseElementList(text.str())) {
    ui_->lst12SelectTable->addItem(ToQt(row.item));
    rows_.push_back(std::move(row));
  }
  // A list filled again is searched again from its top.
  tool_.state.intFindNextIndex = 0;
}

void Form12::lst12SelectTable_Click() {
  const int k = ui_->lst12SelectTable->currentRow();
  // A click with no current row, or on a row beyond rows_, does nothing.
  if (k < 0 || static_cast<size_t>(k) >= rows_.size()) return;
  core::AddressPanel panel = Panel();
  const auto filled = core::PanelFromRow(rows_[static_cast<size_t>(k)], panel.base,
                                         tool_.main().IsCdma());
  // A row that cannot become a panel shows the unforeseen-error box and leaves the boxes
  // untouched.
  if (!filled) {
    tool_.sink().Show(core::UnforeseenErrorMessage());
    return;
  }
  // The boxes are rewritten even when no address can be built; strRawData then keeps its earlier
  // value.
  panel = *filled;
  if (auto address = core::BuildElementAddress(tool_.state, panel, tool_.main().IsCdma())) {
    tool_.state.strRawData = *address;
  }
  SetPanel(panel);
}

// Selecting a row in code fires no itemClicked, so the click handler is called directly to fill
// the boxes.
void Form12::SelectItem(size_t index) {
  ui_->lst12SelectTable->setCurrentRow(static_cast<int>(index));
  lst12SelectTable_Click();
}

// The typed text is upper-cased and stored for Find Next, and the search always starts at row 0; a
// match at row 4 sets intFindNextIndex to 5 and enables Find Next.
void Form12::Bsearch_Click() {
  core::ToolState& s = tool_.state;
  s.strSearchText = ToStd(ui_->txtsearch->text().toUpper());
  // Empty text shows an input error and leaves Find Next as it was.
  if (s.strSearchText.empty()) {
    tool_.sink().Show({"Input Error", "Please enter a string to search", core::MessageIcon::None});
    return;
  }
  if (auto found = core::FindItem(ItemsOf(ui_->lst12SelectTable), s.strSearchText, 0)) {
    s.intFindNextIndex = static_cast<int16_t>(*found + 1);
    ui_->Bfindnext->setEnabled(true);
    SelectItem(*found);
    return;
  }
  tool_.sink().Show({"Failed", "Searched String not found", core::MessageIcon::None});
}

void Form12::Bfindnext_Click() {
  core::ToolState& s = tool_.state;
  const auto items = ItemsOf(ui_->lst12SelectTable);
  // The index is signed, so it is clamped at 0 before use; hits at rows 2 and then 7 leave it at 3
  // and then 8.
  const auto from = static_cast<size_t>(std::max<int16_t>(s.intFindNextIndex, 0));
  if (auto found = core::FindItem(items, s.strSearchText, from)) {
    s.intFindNextIndex = static_cast<int16_t>(*found + 1);
    SelectItem(*found);
    return;
  }
  // Past the last match: the next Find Next starts at the top again.
  s.intFindNextIndex = 0;
}

// Any edit makes the last search stale: Find Next is disabled and the stored text emptied until
// Search runs again.
void Form12::txtsearch_Change() {
  ui_->Bsearch->setEnabled(true);
  ui_->Bfindnext->setEnabled(false);
  tool_.state.strSearchText.clear();
}

// When the busy gate refuses, EnterCommand beeps and the handler returns; otherwise the hold lasts
// until the handler returns.
void Form12::cmd12Rdelem_Click() {
  const auto hold = tool_.EnterCommand();
  if (!hold) return;
  core::ToolState& s = tool_.state;
  auto* read = ui_->cmd12Rdelem;
  // The button is off for the whole send and is turned back on after the try block, whether the
  // send succeeded, was refused or threw a std::exception.
  read->setEnabled(false);
  try {
    core::AddressPanel panel = Panel();
    // The list check runs first; only if it passes is the address prepared, which may change the
    // panel (written back to the boxes) and carry a refusal of its own.
    std::optional<core::Message> refusal = core::CheckListRead(panel);
    core::SendAddress address;
    if (!refusal) {
      address = core::PrepareElementAddress(s, panel, tool_.main().IsCdma());
      SetPanel(panel);
      refusal = address.refusal;
    }
    if (refusal) {
      Tell(tool_, *refusal);
    } else {
      s.strRawData = address.address;
      const std::string announce = "Sending RDELEM with RAW data: " + s.strRawData;
      // The send, the result report and the decoding run in that order, because ListReadData reads
      // the reply the send left in strHexOut.
      SendCommand(tool_, *this, "RDELEM", s.strRawData, &announce);
      ReportElementResult(tool_, *this, s.strRawData);
      s.strReadData = core::ListReadData(s.strHexOut);
      ui_->txt12Rdelem->setText(s.strReadData);
    }
  } catch (const std::exception&) {
    // The box has always announced the end; the tool goes on running.
    tool_.sink().Show({"ERROR!", "An unforeseen error has occurred. This program will terminate.",
                       core::MessageIcon::Critical});
  }
  read->setEnabled(true);
}

void Form12::cmd12Stelem_Click() { WriteElement(tool_, *this, tool_.main().IsCdma()); }

void Form12::cmd12Restart_Click() { SendModeCommand(tool_, *this, "cmd11Restart"); }

// Zeros match the base: "0000" in hex, "0" in decimal; both data boxes and the status box are
// emptied as well.
void Form12::cmdFormClear_Click() {
  const std::string zero = ui_->opt12Hex->isChecked() ? "0000" : "0";
  for (QLineEdit* box : addressBoxes_) box->setText(ToQt(zero));
  ui_->txt12Rdelem->setText("");
  ui_->txt12Stelem->setText("");
  SetStatus(kWhite, "");
}

void Form12::BackToMain() {
  Form11& main = tool_.main();
  main.show();
  main.setEnabled(true);
  hide();
}

// Returns to the main window first, then empties the boxes, the list and rows_, so the next Open
// starts from an empty list.
void Form12::cmd12Back_Click() {
  BackToMain();
  cmdFormClear_Click();
  ui_->lst12SelectTable->clear();
  rows_.clear();
}

// KeepEnabledWithOpener re-enables this window when disabling the main window would disable it
// too, so it stays usable while the main window is off.
void Form12::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  KeepEnabledWithOpener(this, event);
}

// The close is ignored so the widget is kept for reuse; the base is reset to hex with hex limits
// before the boxes are cleared, so the zeros come out as "0000".
void Form12::closeEvent(QCloseEvent* event) {
  // Closed by its frame: the window is as new the next time it opens.
  event->ignore();
  BackToMain();
  ui_->lst12SelectTable->clear();
  rows_.clear();
  RestoreBase(core::NumberBase::Hex);
  SetAddressLimits(addressBoxes_, core::NumberBase::Hex);
  cmdFormClear_Click();
  ui_->Bfindnext->setEnabled(false);
  // Form_Load clears the search box without firing its change handler, so Search and Find Next are
  // both left disabled.
  Form_Load();
}

void Form12::opt12Decimal_Click() { ChooseDecimal(*this); }

void Form12::opt12Hex_Click() { ChooseHex(tool_, *this, tool_.main().IsCdma()); }

void Form12::RestoreBase(core::NumberBase base) {
  MarkBase(ui_->opt12Hex, ui_->opt12Decimal, base);
}

// The base is decimal only when the decimal button is checked; otherwise it is hex.
core::AddressPanel Form12::Panel() const {
  return ReadAddressBoxes(addressBoxes_, ui_->opt12Decimal);
}

// Base, limits and texts are written together, so the typing limits always match the base of the
// values shown.
void Form12::SetPanel(const core::AddressPanel& panel) {
  WriteAddressBoxes(addressBoxes_, ui_->opt12Hex, ui_->opt12Decimal, panel);
}

void Form12::SetStatus(core::Rgb colour, const std::string& text) {
  SetBoxColour(ui_->txt12CommandStatus, colour);
  ui_->txt12CommandStatus->setText(text);
}

const std::string& Form12::StatusText() const { return ui_->txt12CommandStatus->text(); }

QPushButton* Form12::StelemButton() const { return ui_->cmd12Stelem; }

std::string Form12::StelemData() const { return ui_->txt12Stelem->text(); }

}  // namespace dravik::windows
