// The program's message boxes as a person sees them: the real Qt boxes of
// the program's sink, each read while it is open and then answered with OK.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRadioButton>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QListWidget>
#include <gtest/gtest.h>

#include <fstream>

#include "corvel/testing/scoped.h"
#include "dravik/app/main.h"
#include "dravik/windows/form12.h"
#include "window_test_support.h"

namespace dravik::app {
namespace {

using windows::MultiLineBox;
using windows::ToStd;

// One box as it appeared on screen; `text` is what the box was given, while `shown` is what its
// label actually displays.
struct SeenBox {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::string title;
  std::string text;
  // What the box's label draws: markup rendered, or the text as it is.
  Qt::TextFormat format = Qt::AutoText;
  std::string shown;
};

// Reads each box that opens and closes it with its OK button.
class BoxReader {
 public:
  BoxReader() {
    timer_.setInterval(5);
    // The timer fires inside the open box's own event loop, so each box is read while the code
    // that opened it is still waiting.
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  std::vector<SeenBox> seen;

 private:
  void Look() {
    // Any other modal dialog casts to null and is skipped. So is a box that is not visible yet,
    // which is read on a later tick.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    SeenBox s;
    s.icon = box->icon();
    s.title = ToStd(box->windowTitle());
    s.text = ToStd(box->text());
    // The label is found by Qt's internal object name. If it is not found, `format` stays AutoText
    // and `shown` stays empty, so the tests that compare them fail rather than pass silently.
    if (const auto* label = box->findChild<QLabel*>("qt_msgbox_label")) {
      s.format = label->textFormat();
      // A label that renders markup shows the text without its tags.
      s.shown = s.format == Qt::PlainText ? ToStd(label->text())
                                          : ToStd(QTextDocumentFragment::fromHtml(label->text())
                                                      .toPlainText());
    }
    seen.push_back(s);
    // Answering with OK closes the box, which lets the caller's Show return and the next step of
    // the test run.
    box->button(QMessageBox::Ok)->click();
  }
  QTimer timer_;
};

// One row: the icon the program asks the sink for and the Qt icon the box is expected to draw,
// e.g. Exclamation drawn as Warning.
struct SinkCase {
  const char* name;
  core::MessageIcon asked;
  QMessageBox::Icon drawn;
};

class DravikMessageSink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(DravikMessageSink, DrawsTheIconAskedForAndTheTextAsWritten) {
  const SinkCase& c = GetParam();
  QtMessageSink sink;
  BoxReader reader;
  // The tags and the ampersand stay visible only if the label draws plain text; rendered markup
  // would drop `<b>` and `<i>`, and `shown` would then differ from `text`.
  const std::string text = "File <b>x</b>/one.bin & <i>two</i>";
  sink.Show({"Title", text, c.asked});
  // Exactly one entry right after Show means the box was read and answered before Show returned.
  ASSERT_EQ(reader.seen.size(), 1u);
  EXPECT_EQ(reader.seen[0].icon, c.drawn);
  EXPECT_EQ(reader.seen[0].title, "Title");
  EXPECT_EQ(reader.seen[0].format, Qt::PlainText);
  EXPECT_EQ(reader.seen[0].shown, text);
}

INSTANTIATE_TEST_SUITE_P(
    Icons, DravikMessageSink,
    ::testing::Values(SinkCase{"None", core::MessageIcon::None, QMessageBox::NoIcon},
                      SinkCase{"Information", core::MessageIcon::Information,
                               QMessageBox::Information},
                      SinkCase{"Exclamation", core::MessageIcon::Exclamation,
                               QMessageBox::Warning},
                      SinkCase{"Critical", core::MessageIcon::Critical, QMessageBox::Critical}),
    windows::testing::kRowName);

// The tool on the program's own sink; a recording phone.
struct BoxFixture {
  BoxFixture() {
    // A one-row GSM list: item ELEMENT_A with fields 294, 1, 0, 64. In Hex the element ID is
    // filled in as 126.
    std::ofstream(folder.path() / "GSM_Formatted.txt", std::ios::binary)
        << "ELEMENT_A,294,1,0,64\r\n";
    ports.objComm = &comm;
    ports.sink = &sink;
    ports.waiter = &waiter;
    ports.opener = &opener;
    ports.programFolder = folder.path();
    // Ending the program does nothing here, so a step that would end it leaves the test process
    // running.
    ports.endProgram = [](int) {};
    tool.emplace(ports, windows::Pictures{});
    tool->main().Form_Load();
    tool->main().show();
  }
  template <typename T = QWidget>
  T* Find(const char* name) {
    return tool->main().findChild<T*>(name);
  }
  void Type(const char* box, const char* text) { Find<QLineEdit>(box)->setText(text); }

  corvel::testing::TempFolder folder;
  windows::testing::RecordingCommandObject comm;
  QtMessageSink sink;
  windows::testing::NotingWaiter waiter;
  windows::testing::RecordingOpener opener;
  windows::ToolPorts ports;
  std::optional<windows::Tool> tool;
  // Declared last, so it is destroyed first and its timer stops before the tool and sink are torn
  // down.
  BoxReader reader;
};

// Each step below makes the program open one box. The expected list gives them in the same order.
TEST(DravikMessageBoxes, EachRefusalShowsItsOwnIconAndTypedMarkupAsTyped) {
  BoxFixture f;
  f.Type("txt11FlexBitNo", "1a");
  f.Find<QPushButton>("cmd11Rdelem")->click();

  f.tool->main().ChooseTable("SEEM_GLOBAL_FEATURE_VALUE_NVM");
  f.Type("txt11FlexBitNo", "");
  f.Type("txt11ElementID", "004E");
  f.Type("txt11RecordNo", "0001");
  f.Type("txt11Offset", "0000");
  f.Type("txt11Length", "0001");
  // The first click has an empty data box. The second has "1g", which is not hex.
  f.Find<QPushButton>("cmd11Stelem")->click();
  f.Find<MultiLineBox>("txt11Stelem")->setText("1g");
  f.Find<QPushButton>("cmd11Stelem")->click();

  f.Find<QRadioButton>("opt11Decimal")->click();
  // The Offset box is switched to Decimal and given "<b>1". Switching back to Hex cannot read it,
  // so the box is Critical and shows the tags as typed.
  f.Type("txt11Offset", "<b>1");
  f.Find<QRadioButton>("opt11Hex")->click();

  f.Find<QPushButton>("cmd11GsmAll")->click();
  windows::Form12& list = f.tool->elementList();
  auto* search = list.findChild<QLineEdit*>("txtsearch");
  // "zzz" matches no item; the empty search that follows is refused differently.
  search->setText("zzz");
  list.findChild<QPushButton*>("Bsearch")->click();
  search->setText("");
  list.findChild<QPushButton*>("Bsearch")->click();

  auto chooseFirst = [&] {
    list.findChild<QListWidget*>("lst12SelectTable")->setCurrentRow(0);
    list.lst12SelectTable_Click();
  };
  chooseFirst();
  // A cleared element ID is refused before anything is sent. The row is then chosen again so the
  // next read has full boxes.
  list.findChild<QLineEdit*>("txt12ElementID")->setText("");
  list.findChild<QPushButton*>("cmd12Rdelem")->click();
  chooseFirst();
  f.comm.replies["RDELEM"] = {8, "02"};
  list.findChild<QPushButton*>("cmd12Rdelem")->click();

  const std::vector<std::pair<std::string, QMessageBox::Icon>> expected{
      {"Enter Valid Flex Bit Number", QMessageBox::NoIcon},
      {"Enter the data to be written.", QMessageBox::Warning},
      {"Enter proper hex number.", QMessageBox::NoIcon},
      {"The Offset box does not hold a decimal number: \"<b>1\". The boxes stay in Decimal.",
       QMessageBox::Critical},
      {"Searched String not found", QMessageBox::NoIcon},
      {"Please enter a string to search", QMessageBox::NoIcon},
      {"Enter correct Details of Seem Element ID", QMessageBox::NoIcon},
      {"Bad Record Number", QMessageBox::Information},
  };
  // A missing or extra box fails here, before boxes are paired by position.
  ASSERT_EQ(f.reader.seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(f.reader.seen[i].text, expected[i].first);
    // `shown` equal to `text` for every box proves each one is drawn as plain text.
    EXPECT_EQ(f.reader.seen[i].shown, expected[i].first);
    EXPECT_EQ(f.reader.seen[i].icon, expected[i].second);
  }
}

}  // namespace
}  // namespace dravik::app
