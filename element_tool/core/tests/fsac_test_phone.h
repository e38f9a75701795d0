// A scripted phone for the file listing and save: it answers each "FSAC"
// request from queues the test fills, and records what was sent.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dravik/core/file_listing.h"
#include "dravik/core/file_save.h"
#include "dravik/core/progress.h"
#include "dravik/core/state.h"

namespace dravik::core::testing {

inline std::string Hex(std::string_view bytes) {
  std::string out;
  char two[3];
  for (const char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// The 545-digit file record of a path, as the phone lays it out.
inline std::string RecordHex(std::string_view path, std::string_view attribute = "0020") {
  std::string field(260, '\0');
  field.replace(0, std::min<size_t>(path.size(), 260), path.substr(0, 260));
  std::string record = Hex(field) + std::string(attribute) + std::string(22, '0');
  return record.substr(0, kRecordDigits);
}

// A GSM/3G next-entry reply for a path.
inline std::string EntryReply(std::string_view path) { return "00010000" + RecordHex(path); }

struct ScriptedPhone {
  struct Reply {
    int32_t result = 8;
    std::string hexOut;
    // The whole reply as received; empty when nothing came.
    std::string whole = "a reply frame";
  };
  // Replies by request prefix: the longest matching key answers, taking the
  // front of its queue (the last one stays for later requests).
  std::map<std::string, std::deque<Reply>> replies;
  std::vector<std::string> sent;
  std::vector<double> waits;
  int32_t bar = kBarStartTwips;

  void Queue(const std::string& prefix, Reply reply) { replies[prefix].push_back(std::move(reply)); }

  int32_t Send(ToolState& s, const std::string& hexIn) {
    sent.push_back(hexIn);
    std::deque<Reply>* queue = nullptr;
    size_t best = 0;
    for (auto& [prefix, q] : replies) {
      if (hexIn.starts_with(prefix) && prefix.size() >= best && !q.empty()) {
        queue = &q;
        best = prefix.size();
      }
    }
    if (!queue) {
      s.strHexOut.clear();
      s.strFullReturnData.clear();
      return -3;
    }
    const Reply reply = queue->front();
    if (queue->size() > 1) queue->pop_front();
    s.strHexOut = reply.hexOut;
    s.strFullReturnData = reply.whole;
    return reply.result;
  }

  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& request : sent) n += request.starts_with(prefix) ? 1 : 0;
    return n;
  }

  ListingIo Listing(ToolState& s) {
    ListingIo io;
    io.send = [this, &s](const std::string& hexIn) { return Send(s, hexIn); };
    io.wait = [this](double seconds) { waits.push_back(seconds); };
    io.step = [this](int16_t step) { bar = StepProgressBar(bar, step); };
    io.barTwips = [this] { return bar; };
    io.beforeSearch = [this] { bar = StepProgressBar(bar, 20); };
    io.status = [](const std::string&) {};
    return io;
  }

  SaveIo Save(ToolState& s) {
    SaveIo io;
    io.send = [this, &s](const std::string& hexIn) { return Send(s, hexIn); };
    io.wait = [this](double seconds) { waits.push_back(seconds); };
    io.step = [this](int16_t step) { bar = StepProgressBar(bar, step); };
    io.steps = [this](int16_t step, size_t count) { bar = AdvanceBar(bar, step, count); };
    io.barTwips = [this] { return bar; };
    io.showProgress = [] {};
    return io;
  }
};

}  // namespace dravik::core::testing
