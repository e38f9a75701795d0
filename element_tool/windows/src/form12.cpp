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
#include "dravik/core/progress.h"
#include "dravik/core/report.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/widgets.h"

namespace dravik::windows {

namespace {

constexpr core::Rgb kWhite{255, 255, 255};

QFont Font(const char* family, double points, bool bold = true) {
  QFont font(family);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

QGroupBox* Frame(QWidget* parent, const char* name, const char* caption, QRect place) {
  auto* frame = new QGroupBox(caption, parent);
  frame->setObjectName(name);
  frame->setGeometry(place);
  frame->setFont(Font("Times New Roman", 9));
  return frame;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption, QRect place) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setGeometry(place);
  return button;
}

void Label(QWidget* parent, const char* caption, QRect place) {
  auto* label = new QLabel(caption, parent);
  label->setGeometry(place);
  label->setFont(Font("Times New Roman", 9));
}

std::vector<std::string> ItemsOf(const QListWidget* list) {
  std::vector<std::string> items;
  items.reserve(static_cast<size_t>(list->count()));
  for (int i = 0; i < list->count(); ++i) items.push_back(ToStd(list->item(i)->text()));
  return items;
}

}  // namespace

Form12::Form12(Tool& tool, const QPixmap& logo) : tool_(tool) {
  setObjectName("Form12");
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  setFixedSize(core::TwipsToPixels(12030), core::TwipsToPixels(8925));

  QGroupBox* status = Frame(this, "frm12CommandStatus", "Command Status", TwipsRect(120, 120, 5415, 1935));
  txt12CommandStatus_ = new MultiLineBox(status, "txt12CommandStatus", true);
  txt12CommandStatus_->setGeometry(TwipsRect(120, 240, 5175, 1575));
  txt12CommandStatus_->setFont(Font("MS Sans Serif", 8.25));

  auto* image = new QLabel(this);
  image->setObjectName("img12Quorvane");
  image->setGeometry(TwipsRect(7440, 120, 3120, 615));
  image->setScaledContents(true);
  image->setPixmap(logo);

  QGroupBox* details =
      Frame(this, "frm12Rdelem", "SEEM Element Details", TwipsRect(120, 2160, 5415, 3975));
  const char* names[4] = {"txt12ElementID", "txt12RecordNo", "txt12Offset", "txt12Length"};
  const char* captions[4] = {"Element ID:", "Record #:", "Offset:", "Length:"};
  for (int i = 0; i < 4; ++i) {
    Label(details, captions[i], TwipsRect(120, 540 + 480 * i, 1400, 300));
    addressBoxes_[i] = MakeLineBox(details, names[i], i == 0 ? core::kHexElementIdLimit
                                                             : core::kHexPartLimit);
    addressBoxes_[i]->setGeometry(TwipsRect(1560, 480 + 480 * i, 1095, 420));
    addressBoxes_[i]->setAlignment(Qt::AlignCenter);
    addressBoxes_[i]->setFont(Font("MS Sans Serif", 12));
    addressBoxes_[i]->setText("0000");
  }
  opt12Hex_ = new QRadioButton("Hex ", details);
  opt12Hex_->setObjectName("opt12Hex");
  opt12Hex_->setGeometry(TwipsRect(3240, 720, 1500, 300));
  opt12Decimal_ = new QRadioButton("Decimal ", details);
  opt12Decimal_->setObjectName("opt12Decimal");
  opt12Decimal_->setGeometry(TwipsRect(3240, 1200, 1500, 300));
  auto* bases = new QButtonGroup(this);
  bases->addButton(opt12Hex_);
  bases->addButton(opt12Decimal_);
  opt12Hex_->setChecked(true);
  connect(opt12Hex_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) opt12Hex_Click();
  });
  connect(opt12Decimal_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) opt12Decimal_Click();
  });
  QPushButton* read = Button(details, "cmd12Rdelem", "RDELEM", TwipsRect(3240, 1800, 1215, 495));
  connect(read, &QPushButton::clicked, this, [this] { cmd12Rdelem_Click(); });
  Label(details, "Present Data:", TwipsRect(120, 2460, 2000, 300));
  auto* shown = new MultiLineBox(details, "txt12Rdelem", true);
  shown->setGeometry(TwipsRect(120, 2760, 5175, 855));
  shown->setLineWrapMode(QPlainTextEdit::NoWrap);
  SetTextColour(shown, {192, 0, 0});

  QGroupBox* write = Frame(this, "frm12Stelem", "STELEM", TwipsRect(120, 6240, 5415, 2295));
  Label(write, "Enter the data to be written:", TwipsRect(120, 300, 4000, 300));
  auto* writeData = new MultiLineBox(write, "txt12Stelem", false);
  writeData->setGeometry(TwipsRect(120, 600, 5175, 855));
  writeData->setLineWrapMode(QPlainTextEdit::NoWrap);
  QPushButton* stelem = Button(write, "cmd12Stelem", "STELEM", TwipsRect(1920, 1680, 1335, 495));
  connect(stelem, &QPushButton::clicked, this, [this] { cmd12Stelem_Click(); });

  QGroupBox* select =
      Frame(this, "frm12SelectTable", "Select Seem Element", TwipsRect(5640, 960, 6255, 7095));
  txtsearch_ = MakeLineBox(select, "txtsearch", 50);
  txtsearch_->setGeometry(TwipsRect(120, 360, 3135, 375));
  txtsearch_->setFont(Font("MS Sans Serif", 9.75));
  txtsearch_->setToolTip("Enter the search string here");
  connect(txtsearch_, &QLineEdit::textChanged, this, [this] { txtsearch_Change(); });
  QPushButton* search = Button(select, "Bsearch", "&Search", TwipsRect(3360, 360, 1335, 375));
  search->setToolTip("Click here to search");
  connect(search, &QPushButton::clicked, this, [this] { Bsearch_Click(); });
  QPushButton* next = Button(select, "Bfindnext", "&Find Next", TwipsRect(4800, 360, 1335, 375));
  next->setEnabled(false);
  connect(next, &QPushButton::clicked, this, [this] { Bfindnext_Click(); });
  lst12SelectTable_ = new QListWidget(select);
  lst12SelectTable_->setObjectName("lst12SelectTable");
  lst12SelectTable_->setGeometry(TwipsRect(120, 840, 6015, 6105));
  lst12SelectTable_->setFont(Font("Microsoft Sans Serif", 8.25));
  connect(lst12SelectTable_, &QListWidget::itemClicked, this, [this] { lst12SelectTable_Click(); });

  QPushButton* restart = Button(this, "cmd12Restart", "&Restart", TwipsRect(5880, 8160, 1695, 615));
  connect(restart, &QPushButton::clicked, this, [this] { cmd12Restart_Click(); });
  QPushButton* clear = Button(this, "cmdFormClear", "&Clear", TwipsRect(7920, 8160, 1695, 615));
  connect(clear, &QPushButton::clicked, this, [this] { cmdFormClear_Click(); });
  QPushButton* back = Button(this, "cmd12Back", "Return to &Main", TwipsRect(9960, 8160, 1695, 615));
  connect(back, &QPushButton::clicked, this, [this] { cmd12Back_Click(); });

  if (QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  Form_Load();
}

void Form12::Form_Load() {
  // The list scrolls sideways as far as its longest item reaches.
  lst12SelectTable_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  findChild<QPushButton*>("Bsearch")->setEnabled(false);
  const QSignalBlocker quiet(txtsearch_);
  txtsearch_->clear();
}

void Form12::Open(const std::string& technology) {
  setEnabled(true);
  setWindowTitle(ToQt(technology + " All Seem Elements"));
  tool_.main().setEnabled(false);
  LoadElementTableList(technology);
}

void Form12::LoadElementTableList(const std::string& technology) {
  tool_.main().hide();
  show();
  raise();
  const auto file = tool_.ports().programFolder / core::ElementListFileName(technology);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    tool_.sink().Show(core::ElementListMissingMessage(technology));
    return;
  }
  for (core::ElementListRow& row : core::ParseElementList(text.str())) {
    lst12SelectTable_->addItem(ToQt(row.item));
    rows_.push_back(std::move(row));
  }
  // A list filled again is searched again from its top.
  tool_.state.intFindNextIndex = 0;
}

void Form12::lst12SelectTable_Click() {
  const int k = lst12SelectTable_->currentRow();
  if (k < 0 || static_cast<size_t>(k) >= rows_.size()) return;
  core::AddressPanel panel = Panel();
  const auto filled = core::PanelFromRow(rows_[static_cast<size_t>(k)], panel.base,
                                         tool_.main().IsCdma());
  if (!filled) {
    tool_.sink().Show(core::UnforeseenErrorMessage());
    return;
  }
  panel = *filled;
  if (auto address = core::BuildElementAddress(tool_.state, panel, tool_.main().IsCdma())) {
    tool_.state.strRawData = *address;
  }
  SetPanel(panel);
}

void Form12::SelectItem(size_t index) {
  lst12SelectTable_->setCurrentRow(static_cast<int>(index));
  lst12SelectTable_Click();
}

void Form12::Bsearch_Click() {
  core::ToolState& s = tool_.state;
  s.strSearchText = ToStd(txtsearch_->text().toUpper());
  if (s.strSearchText.empty()) {
    tool_.sink().Show({"Input Error", "Please enter a string to search", core::MessageIcon::None});
    return;
  }
  if (auto found = core::FindItem(ItemsOf(lst12SelectTable_), s.strSearchText, 0)) {
    s.intFindNextIndex = static_cast<int16_t>(*found + 1);
    findChild<QPushButton*>("Bfindnext")->setEnabled(true);
    SelectItem(*found);
    return;
  }
  tool_.sink().Show({"Failed", "Searched String not found", core::MessageIcon::None});
}

void Form12::Bfindnext_Click() {
  core::ToolState& s = tool_.state;
  const auto items = ItemsOf(lst12SelectTable_);
  const auto from = static_cast<size_t>(std::max<int16_t>(s.intFindNextIndex, 0));
  if (auto found = core::FindItem(items, s.strSearchText, from)) {
    s.intFindNextIndex = static_cast<int16_t>(*found + 1);
    SelectItem(*found);
    return;
  }
  // Past the last match: the next Find Next starts at the top again.
  s.intFindNextIndex = 0;
}

void Form12::txtsearch_Change() {
  findChild<QPushButton*>("Bsearch")->setEnabled(true);
  findChild<QPushButton*>("Bfindnext")->setEnabled(false);
  tool_.state.strSearchText.clear();
}

void Form12::cmd12Rdelem_Click() {
  const auto hold = tool_.EnterCommand();
  if (!hold) return;
  core::ToolState& s = tool_.state;
  auto* read = findChild<QPushButton*>("cmd12Rdelem");
  read->setEnabled(false);
  try {
    core::AddressPanel panel = Panel();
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
      SendCommand(tool_, *this, "RDELEM", s.strRawData, &announce);
      ReportElementResult(tool_, *this, s.strRawData);
      s.strReadData = core::ListReadData(s.strHexOut);
      findChild<MultiLineBox*>("txt12Rdelem")->setText(s.strReadData);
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

void Form12::cmdFormClear_Click() {
  const std::string zero = opt12Hex_->isChecked() ? "0000" : "0";
  for (QLineEdit* box : addressBoxes_) box->setText(ToQt(zero));
  findChild<MultiLineBox*>("txt12Rdelem")->setText("");
  findChild<MultiLineBox*>("txt12Stelem")->setText("");
  SetStatus(kWhite, "");
}

void Form12::BackToMain() {
  Form11& main = tool_.main();
  main.show();
  main.setEnabled(true);
  hide();
}

void Form12::cmd12Back_Click() {
  BackToMain();
  cmdFormClear_Click();
  lst12SelectTable_->clear();
  rows_.clear();
}

void Form12::closeEvent(QCloseEvent* event) {
  // Closed by its frame: the window is as new the next time it opens.
  event->ignore();
  BackToMain();
  lst12SelectTable_->clear();
  rows_.clear();
  RestoreBase(core::NumberBase::Hex);
  SetAddressLimits(addressBoxes_, core::NumberBase::Hex);
  cmdFormClear_Click();
  findChild<QPushButton*>("Bfindnext")->setEnabled(false);
  Form_Load();
}

void Form12::opt12Decimal_Click() { ChooseDecimal(*this); }

void Form12::opt12Hex_Click() { ChooseHex(tool_, *this, tool_.main().IsCdma()); }

void Form12::RestoreBase(core::NumberBase base) { MarkBase(opt12Hex_, opt12Decimal_, base); }

core::AddressPanel Form12::Panel() const { return ReadAddressBoxes(addressBoxes_, opt12Decimal_); }

void Form12::SetPanel(const core::AddressPanel& panel) {
  WriteAddressBoxes(addressBoxes_, opt12Hex_, opt12Decimal_, panel);
}

void Form12::SetStatus(core::Rgb colour, const std::string& text) {
  SetBoxColour(txt12CommandStatus_, colour);
  txt12CommandStatus_->setText(text);
}

const std::string& Form12::StatusText() const { return txt12CommandStatus_->text(); }

QPushButton* Form12::StelemButton() const { return findChild<QPushButton*>("cmd12Stelem"); }

std::string Form12::StelemData() const { return findChild<MultiLineBox*>("txt12Stelem")->text(); }

}  // namespace dravik::windows
