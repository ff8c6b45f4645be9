// The exit statuses as the README table and the man page list them, checked
// against the enumerations the program returns, both ways: every row names
// a status of its command, and every status has its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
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

std::string ReadText(const std::string& name) {
  std::ifstream in(test::SourceDir() / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  const auto last = s.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// "−1" with the minus sign U+2212, "-1" or "301"; nothing else is a number.
std::optional<std::int32_t> TableNumber(const std::string& cell) {
  std::size_t sign = 0;
  for (const std::string_view minus : {"\u2212", "-"})
    if (cell.starts_with(minus)) sign = minus.size();
  const std::string digits = cell.substr(sign);
  static const std::regex number("[0-9]+");
  if (!std::regex_match(digits, number)) return std::nullopt;
  return sign == 0 ? std::stoi(digits) : -std::stoi(digits);
}

struct TableRow {
  std::string text;  // the whole line, for messages
  std::vector<std::string> cells;
};

// The rows under the "Exit statuses" heading, header and rule left out.
std::vector<TableRow> ExitStatusRows(const std::string& readme) {
  std::vector<TableRow> rows;
  std::istringstream lines(readme);
  std::string line;
  bool in_section = false, in_table = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == "## Exit statuses";
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    TableRow row{line, {}};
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
    ASSERT_EQ(row.cells.size(), 4u) << "status | shown on Linux | command | meaning";
    const std::optional<std::int32_t> status = TableNumber(row.cells[0]);
    const std::optional<std::int32_t> shown = TableNumber(row.cells[1]);
    ASSERT_TRUE(status && shown);
    EXPECT_EQ(*shown, ShellValue(*status));
    const std::string& command = row.cells[2];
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

  const std::multiset<CommandStatus> every = EveryStatus();
  for (const auto& [status, command] : every)
    EXPECT_EQ(listed.count({status, command}), 1u)
        << "status " << status << " of " << command << " should have one row";
  for (const auto& [status, command] : listed)
    EXPECT_EQ(every.count({status, command}), 1u)
        << "the table gives " << status << " for " << command << ", which it does not return";
}

// Under .SH EXIT STATUS each .TP entry opens with `.B 101`, `.BR 301 " (45)"`
// or `.BR \-1 " (255)"`: the status, and what the shell shows when that differs.
TEST(StatusTable, ManPageListsEveryStatusOnceWithItsShellValue) {
  std::istringstream lines(ReadText("qorimgman.1"));
  std::string line;
  bool in_section = false, entry_opens = false;
  std::multiset<std::int32_t> listed;
  static const std::regex entry(R"re(\.BR? (\\-)?([0-9]+)(?: " \(([0-9]+)\)")?)re");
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
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry));
    const std::int32_t status = std::stoi(m[2].str()) * (m[1].matched ? -1 : 1);
    listed.insert(status);
    if (ShellValue(status) == status)
      EXPECT_FALSE(m[3].matched) << "a shell value that is the status itself";
    else
      EXPECT_TRUE(m[3].matched && std::stoi(m[3].str()) == ShellValue(status))
          << "the shell shows " << ShellValue(status);
  }

  std::set<std::int32_t> every;
  for (const auto& [status, command] : EveryStatus()) every.insert(status);
  for (const std::int32_t status : every)
    EXPECT_EQ(listed.count(status), 1u) << "status " << status << " should have one entry";
  for (const std::int32_t status : listed)
    EXPECT_TRUE(every.contains(status)) << "the man page lists " << status << ", never returned";
}

}  // namespace
}  // namespace qim
