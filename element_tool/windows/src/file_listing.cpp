// The phone's file listing: the "FSAC" requests run by the core, the
// progress window stepped as they go, and the tree window filled with the
// paths found. The hidden lists keep the phone's names as Latin-1 text with
// their NUL padding; the tree shows them up to the NUL.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>
#include <chrono>
#include <optional>
#include <vector>

#include "dravik/core/element_commands.h"
#include "dravik/core/file_listing.h"
#include "dravik/core/report.h"
#include "dravik/windows/form11.h"
#include "dravik/windows/progress_bar.h"
#include "dravik/windows/tool.h"
#include "dravik/windows/tree.h"
#include "dravik/windows/widgets.h"
#include "phone_files.h"
#include "ui_tree.h"

namespace dravik::windows {

namespace {

constexpr core::Rgb kGreen{0, 255, 0};
constexpr core::Rgb kRed{255, 0, 0};

}  // namespace

void Tree::SetEntries(const core::FileEntries& entries) {
  ClearEntries();
  QStringList names;
  QStringList records;
  QStringList attributes;
  const auto count = static_cast<qsizetype>(entries.size());
  names.reserve(count);
  records.reserve(count);
  attributes.reserve(count);
  for (size_t j = 0; j < entries.size(); ++j) {
    names.append(FromLatin1(j < entries.names.size() ? entries.names[j] : std::string()));
    records.append(FromLatin1(entries.records[j]));
    attributes.append(FromLatin1(j < entries.attributes.size() ? entries.attributes[j] : ""));
  }
  ui_->lstCharOut->addItems(names);
  ui_->lstRecord->addItems(records);
  ui_->lstAttribute->addItems(attributes);
}

core::FileEntries Tree::Entries() const {
  core::FileEntries entries;
  const std::pair<const QListWidget*, std::vector<std::string>*> lists[] = {
      {ui_->lstCharOut, &entries.names},
      {ui_->lstRecord, &entries.records},
      {ui_->lstAttribute, &entries.attributes}};
  for (const auto& [list, out] : lists) {
    for (int i = 0; i < list->count(); ++i) out->push_back(ToLatin1(list->item(i)->text()));
  }
  return entries;
}

void Tree::ClearEntries() {
  for (QListWidget* list : {ui_->lstCharOut, ui_->lstRecord, ui_->lstAttribute}) list->clear();
}

void Tree::SetFound(const std::string& text) { ui_->txtNo->setText(ToQt(text)); }

void Tree::PrepareForListing() {
  ui_->tvwFiles->setEnabled(true);
  QFont font = ui_->tvwFiles->font();
  font.setPointSize(8);
  ui_->tvwFiles->setFont(font);
}

bool Tree::SelectPath(const std::string& path) {
  // A node's key is "/" and its full path; only a text that the view does
  // not give back as it was given needs the search through every node.
  QTreeWidgetItem* chosen = nullptr;
  if (const std::optional<size_t> found = keys_.IndexOf("/" + path);
      found && FullPath(items_[*found]) == path) {
    chosen = items_[*found];
  }
  for (size_t i = 0; chosen == nullptr && i < items_.size(); ++i) {
    if (FullPath(items_[i]) == path) chosen = items_[i];
  }
  if (chosen == nullptr) return false;
  ui_->tvwFiles->setCurrentItem(chosen);
  tvwFiles_Click();
  return true;
}

void Form11::cmdViewFiles_Click() {
  const auto hold = tool_.EnterCommand();
  if (!hold) return;
  core::ToolState& s = tool_.state;
  ProgressBar& bar = tool_.progress();
  bar.SetOpener(this);
  Tree& tree = tool_.tree();
  HourGlass hourGlass;
  auto commonEnd = [&] {
    setEnabled(true);
    show();
    bar.hide();
  };
  auto disconnected = [&] {
    tool_.sink().Show({"ERROR!", core::kPhoneDisconnected, core::MessageIcon::Critical});
    SetStatus(kRed, core::kListingIncomplete);
    commonEnd();
  };
  try {
    SetStatus(core::kStatusSending, "Processing Request...Please wait...");
    tool_.waiter().WaitSeconds(0.5);
    tree.ClearEntries();
    // Paths of an earlier listing (another phone, perhaps) would show files
    // the lists no longer hold.
    tree.ClearFiles();

    core::ListingIo io;
    io.send = [&](const std::string& hexIn) { return SendFsac(tool_, hexIn); };
    io.wait = [&](double seconds) { tool_.waiter().WaitSeconds(seconds); };
    io.step = [&](int16_t step) { bar.StepProgressBar(step); };
    io.barTwips = [&] { return bar.BarTwips(); };
    io.beforeSearch = [&] {
      bar.SetOperation("Reading Files ...", "Please wait while the file are read...");
      bar.StepProgressBar(20);
      tool_.waiter().WaitSeconds(0.25);
      setEnabled(false);
    };
    // A thousand names come faster than anyone reads: the box shows the
    // one current when window events next run.
    auto lastStatus = std::chrono::steady_clock::time_point{};
    io.status = [&](const std::string& text) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastStatus < std::chrono::milliseconds(10)) return;
      lastStatus = now;
      SetStatus(core::kStatusSending, text);
    };

    const core::ListingResult result = core::RunFileListing(s, io, IsCdma());
    switch (result.outcome) {
      case core::ListingOutcome::Disconnected:
        disconnected();
        return;
      case core::ListingOutcome::Mismatch:
        bar.hide();
        tree.hide();
        disconnected();
        return;
      case core::ListingOutcome::Unforeseen:
        tool_.sink().Show(core::UnforeseenErrorMessage());
        // The box does not end the tool: the status box must not go on
        // saying that the listing is under way.
        SetStatus(kRed, result.stoppedText);
        commonEnd();
        return;
      case core::ListingOutcome::Listed:
        break;
    }
    const core::FileEntries& entries = result.entries;
    const size_t n = entries.size();
    tree.SetEntries(entries);
    for (size_t j = 0; j < n; ++j) bar.StepProgressBar(result.nameStep);
    SetStatus(kGreen, core::ListedStatusText(n));
    tree.SetFound(core::FoundText(n));

    tool_.waiter().WaitSeconds(0.2);
    bar.SetBarTwips(6000);
    bar.hide();
    bar.SetBarTwips(10);
    hourGlass.Restore();

    tree.show();
    setEnabled(false);
    tree.PrepareForListing();
    // The tree shows a name up to its NUL, as the phone's text.
    std::vector<std::string> paths;
    paths.reserve(n);
    for (const std::string& name : entries.names) {
      paths.push_back(core::Latin1ToUtf8(core::UpToNul(name)));
    }
    tree.AddPathsAndExpand(paths);
  } catch (const std::exception&) {
    tool_.sink().Show(core::UnforeseenErrorMessage());
    SetStatus(kRed, core::kListingStopped);
    commonEnd();
  }
}

}  // namespace dravik::windows
