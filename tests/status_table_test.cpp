// The exit statuses as the README table and the man page list them, checked
// against the enumerations the program returns, both ways: every row names
// a status of its command, and every status has its row.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QorImgMan/statuses.h"
#include "tests/test_support.h"

namespace qim {
namespace {

constexpr const char* kNoCommand = "—";  // the README's word for "before any command"
constexpr const char* kWatermark = "WATERMARK";
constexpr const char* kPngToJpg = "PNG_TO_JPG";

// A status and the command word it concerns.
using CommandStatus = std::pair<std::int32_t, std::string>;

// Which commands a front-end status concerns: it is no command's own.
std::vector<std::string> CommandsOf(FrontEndStatus status) {
  // A new front-end status needs a case here: without one the empty list at the end gives it no
  // command, it never enters EveryStatus, and neither document is required to list it.
  switch (status) {
    case FrontEndStatus::NoArguments:
    case FrontEndStatus::UnknownCommand:
      return {kNoCommand};
    case FrontEndStatus::BadQuality:
    case FrontEndStatus::BadHeight:
      return {kWatermark};
    case FrontEndStatus::UnexpectedFailure:
      return {kWatermark, kPngToJpg};
  }
  return {};
}

// A multiset, so that two enumerators giving the same number for the same command stay visible as
// a count of 2, which the README test rejects.
std::multiset<CommandStatus> EveryStatus() {
  std::multiset<CommandStatus> all;
  for (const FrontEndStatus status : kFrontEndStatuses)
    for (const std::string& command : CommandsOf(status)) all.insert({StatusValue(status), command});
  for (const WatermarkStatus status : kWatermarkStatuses)
    all.insert({StatusValue(status), kWatermark});
  for (const PngToJpgStatus status : kPngToJpgStatuses)
    all.insert({StatusValue(status), kPngToJpg});
  return all;
}

// A file that cannot be opened gives empty text rather than an error. The tests still fail then:
// the README has no rows, and each status lacks its man page entry.
std::string ReadText(const std::string& name) {
  std::ifstream in(test::SourceDir() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips spaces only, not tabs. " a b " has first 1 and last 3, so three characters remain; a
// blank cell has no first and becomes empty.
std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// Digits after an optional minus sign: "\u2212" (U+2212) in the README,
// "\\-" in the man page, "-" in either.
std::optional<std::int32_t> StatusNumber(std::string_view text) {
  bool negative = false;
  // The break means one sign is taken off per number: "\\-2" loses two characters, leaving "2",
  // and the result is negated at the end.
  for (const std::string_view minus : {"\u2212", "\\-", "-"}) {
    if (text.starts_with(minus)) {
      text.remove_prefix(minus.size());
      negative = true;
      break;
    }
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number that fits: "45x" stops short of the end, an empty cell has
  // no digits, and a value beyond 32 bits sets error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return negative ? -value : value;
}

struct TableRow {
  std::string text;  // the whole line, for messages
  // Trimmed, in column order: status, value shown on Linux, command, meaning.
  std::vector<std::string> cells;
};

// The rows under the "Exit statuses" heading, header and rule left out.
std::vector<TableRow> ExitStatusRows(const std::string& readme) {
  std::vector<TableRow> rows;
  std::istringstream lines(readme);
  std::string line;
  bool in_section = false, in_table = false;
  while (std::getline(lines, line)) {
    // The space matters: "### " does not match, so a subsection stays inside, while the next "## "
    // heading ends the search.
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == "## Exit statuses";
      continue;
    }
    if (!in_section) continue;
    // Prose before the table is skipped; once a row has been seen, the first line without a
    // leading pipe ends the table.
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    TableRow row{line, {}};
    // Dropping the leading pipe avoids an empty first cell, and the closing pipe adds none: "| 0 |
    // 0 | both | done |" gives four cells.
    std::stringstream cells(line.substr(1));
    std::string cell;
    while (std::getline(cells, cell, '|')) row.cells.push_back(Trimmed(cell));
    if (row.cells.empty() || row.cells[0] == "Status" || row.cells[0].starts_with("---")) continue;
    rows.push_back(row);
  }
  return rows;
}

TEST(StatusTable, ReadmeRowsAreTheStatusesOfEachCommand) {
  const std::vector<TableRow> rows = ExitStatusRows(ReadText("README.md"));
  ASSERT_FALSE(rows.empty()) << "no table under \"## Exit statuses\" in README.md";

  std::multiset<CommandStatus> listed;
  for (const TableRow& row : rows) {
    SCOPED_TRACE(row.text);
    // Fatal, because the code below indexes cells 0 to 3.
    ASSERT_EQ(row.cells.size(), 4u) << "status | shown on Linux | command | meaning";
    const std::optional<std::int32_t> status = StatusNumber(row.cells[0]);
    const std::optional<std::int32_t> shown = StatusNumber(row.cells[1]);
    ASSERT_TRUE(status && shown);
    // Linux keeps the low eight bits of an exit status, so 301, which is 256 + 45, is seen as 45.
    EXPECT_EQ(*shown, ShellValue(*status));
    const std::string& command = row.cells[2];
    // One "both" row stands for two pairs. A separate row for either command with the same number
    // would therefore count as a duplicate.
    if (command == "both") {
      listed.insert({*status, kWatermark});
      listed.insert({*status, kPngToJpg});
    } else {
      EXPECT_TRUE(command == kNoCommand || command == kWatermark || command == kPngToJpg)
          << "unknown command \"" << command << "\"";
      listed.insert({*status, command});
    }
    EXPECT_FALSE(row.cells[3].empty()) << "no meaning";
  }

  // Counting catches both errors: a status without a row gives 0, one with two rows gives 2. The
  // second loop goes the other way and finds rows for pairs the program does not return.
  const std::multiset<CommandStatus> every = EveryStatus();
  for (const auto& [status, command] : every)
    EXPECT_EQ(listed.count({status, command}), 1u)
        << "status " << status << " of " << command << " should have one row";
  for (const auto& [status, command] : listed)
    EXPECT_EQ(every.count({status, command}), 1u)
        << "the table gives " << status << " for " << command << ", which it does not return";
}

// A man page entry's opening line: `.B 101`, or `.BR 301 " (45)"` with what
// the shell shows when that differs.
struct ManEntry {
  std::int32_t status;
  // Empty for the .B form, which claims that the shell shows the status unchanged.
  std::optional<std::int32_t> shown;
};

std::optional<ManEntry> ParseManEntry(std::string_view line) {
  if (line.starts_with(".B ")) {
    const std::optional<std::int32_t> status = StatusNumber(line.substr(3));
    if (status) return ManEntry{*status, std::nullopt};
    return std::nullopt;
  }
  // The two tests match separate ends of the line, so it has at least six characters and removing
  // four and two stays in range.
  if (!line.starts_with(".BR ") || !line.ends_with(")\"")) return std::nullopt;
  line.remove_prefix(4);
  line.remove_suffix(2);
  constexpr std::string_view kBetween = " \" (";
  // For 301 with 45 the line is now `301 " (45`: the gap is at 3, the separator takes four
  // characters, and the second number starts at 7.
  const std::size_t gap = line.find(kBetween);
  if (gap == std::string_view::npos) return std::nullopt;
  const std::optional<std::int32_t> status = StatusNumber(line.substr(0, gap));
  const std::optional<std::int32_t> shown = StatusNumber(line.substr(gap + kBetween.size()));
  if (status && shown) return ManEntry{*status, shown};
  return std::nullopt;
}

// Under .SH EXIT STATUS each .TP entry opens with the status it explains.
TEST(StatusTable, ManPageListsEveryStatusOnceWithItsShellValue) {
  std::istringstream lines(ReadText("qorimgman.1"));
  std::string line;
  // Set by .TP and cleared by the line after it, so only that line is parsed and the explanation
  // that follows is passed over.
  bool in_section = false, entry_opens = false;
  std::multiset<std::int32_t> listed;
  while (std::getline(lines, line)) {
    if (line.starts_with(".SH")) {
      if (in_section) break;
      in_section = line == ".SH EXIT STATUS";
      continue;
    }
    if (!in_section) continue;
    if (line == ".TP") {
      entry_opens = true;
      continue;
    }
    if (!entry_opens) continue;
    entry_opens = false;
    SCOPED_TRACE(line);
    const std::optional<ManEntry> entry = ParseManEntry(line);
    ASSERT_TRUE(entry.has_value());
    listed.insert(entry->status);
    const int shell = ShellValue(entry->status);
    // The shell value must be given exactly when it differs; repeating an equal one is an error
    // too.
    if (shell == entry->status)
      EXPECT_FALSE(entry->shown.has_value()) << "a shell value that is the status itself";
    else
      EXPECT_EQ(entry->shown, std::optional<std::int32_t>(shell)) << "what the shell shows";
  }

  // Commands are dropped here: a status that both commands return has one man page entry, though
  // the README table counts it once for each.
  std::set<std::int32_t> every;
  for (const auto& [status, command] : EveryStatus()) every.insert(status);
  for (const std::int32_t status : every)
    EXPECT_EQ(listed.count(status), 1u) << "status " << status << " should have one entry";
  for (const std::int32_t status : listed)
    EXPECT_TRUE(every.contains(status)) << "the man page lists " << status << ", never returned";
}

}  // namespace
}  // namespace qim
