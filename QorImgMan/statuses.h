#pragma once
// Every exit status the program gives, by the part that gives it: the front
// end (front_end/), TWatermark::Execute (QorImgMan/watermark.cpp) and
// TPng_To_Jpg::Execute (QorImgMan/png_to_jpg.cpp). Each name appears in one
// place of that code only, so searching for it finds the check behind it.
// The values are fixed, since scripts test them. Each command numbers its
// own failures by what they concern, so 201, 202 and 301 mean different
// things in the two commands. tests/status_table_test.cpp holds the README's
// table and the man page's list to these enumerations.
#include <array>
#include <cstdint>
#include <type_traits>

namespace qim {

// Statuses the front end gives without running a command, and its last resort.
enum class FrontEndStatus : std::int32_t {
  NoArguments = -1,         // no argument at all
  UnknownCommand = -2,      // the first argument is neither WATERMARK nor PNG_TO_JPG
  BadQuality = -3,          // WATERMARK: a Q= value is not an integer from 1 to 100
  BadHeight = -4,           // WATERMARK: an H= value is not an integer
  UnexpectedFailure = 217,  // an exception escaped the command; one line names it
};

// TWatermark::Execute's: 1xx the origin, 2xx the mark, 3xx the destination,
// 4xx the processing, where scaling the origin (404) comes before fitting.
enum class WatermarkStatus : std::int32_t {
  Written = 0,                     // the result was written
  NoOrigin = 101,                  // O= is empty or missing
  OriginNotAFile = 102,            // O= does not name an existing regular file
  OriginNotLoaded = 103,           // the origin could not be loaded
  NoMark = 201,                    // W= is empty or missing
  MarkNotAFile = 202,              // W= does not name an existing regular file
  MarkNotLoaded = 203,             // the watermark could not be loaded
  DestinationFolderMissing = 301,  // D= is given and its directory part is not a directory
  ShrinkingMarkFailed = 401,       // stretching the mark down to fit the origin failed
  DrawingFailed = 402,             // drawing the mark over the origin failed
  SavingFailed = 403,              // encoding or writing the JPEG failed
  ScalingOriginFailed = 404,       // stretching the origin to H= failed
};

// TPng_To_Jpg::Execute's: 1xx the origin, 2xx the destination, 301 the
// processing.
enum class PngToJpgStatus : std::int32_t {
  Written = 0,                     // the result was written
  NoOrigin = 101,                  // O= is empty or missing
  OriginNotAFile = 102,            // O= does not name an existing regular file
  OriginNotLoaded = 103,           // the origin could not be loaded
  NoDestination = 201,             // D= is empty or missing
  DestinationFolderMissing = 202,  // the directory part of D= is not an existing directory
  ConvertingFailed = 301,          // flattening, encoding or writing the result failed
};

// Every enumerator of each type, in the order the checks run. A new status
// goes into its enumeration and its list: the documentation is checked
// against the lists.
inline constexpr std::array kFrontEndStatuses = {
    FrontEndStatus::NoArguments,
    FrontEndStatus::UnknownCommand,
    FrontEndStatus::BadQuality,
    FrontEndStatus::BadHeight,
    FrontEndStatus::UnexpectedFailure,
};
inline constexpr std::array kWatermarkStatuses = {
    WatermarkStatus::Written,
    WatermarkStatus::NoOrigin,
    WatermarkStatus::OriginNotAFile,
    WatermarkStatus::OriginNotLoaded,
    WatermarkStatus::NoMark,
    WatermarkStatus::MarkNotAFile,
    WatermarkStatus::MarkNotLoaded,
    WatermarkStatus::DestinationFolderMissing,
    WatermarkStatus::ScalingOriginFailed,
    WatermarkStatus::ShrinkingMarkFailed,
    WatermarkStatus::DrawingFailed,
    WatermarkStatus::SavingFailed,
};
inline constexpr std::array kPngToJpgStatuses = {
    PngToJpgStatus::Written,
    PngToJpgStatus::NoOrigin,
    PngToJpgStatus::OriginNotAFile,
    PngToJpgStatus::OriginNotLoaded,
    PngToJpgStatus::NoDestination,
    PngToJpgStatus::DestinationFolderMissing,
    PngToJpgStatus::ConvertingFailed,
};

template <typename Status>
concept ExitStatus = std::is_same_v<Status, FrontEndStatus> ||
                     std::is_same_v<Status, WatermarkStatus> ||
                     std::is_same_v<Status, PngToJpgStatus>;

// The status as the program returns it from main.
template <ExitStatus Status>
constexpr std::int32_t StatusValue(Status status) {
  return static_cast<std::int32_t>(status);
}

// What a shell shows as $?: Linux keeps only the low 8 bits, so -1 shows as
// 255 and 301 as 45.
constexpr int ShellValue(std::int32_t status) {
  return static_cast<int>(static_cast<std::uint32_t>(status) & 0xFFu);
}
template <ExitStatus Status>
constexpr int ShellStatus(Status status) {
  return ShellValue(StatusValue(status));
}

namespace status_detail {

// A script that reads only $? must never see two different statuses as the
// same number.
constexpr bool NoTwoStatusesLookAlikeInTheShell() {
  std::array<std::int32_t, kFrontEndStatuses.size() + kWatermarkStatuses.size() +
                                kPngToJpgStatuses.size()>
      values{};
  std::size_t count = 0;
  for (const auto status : kFrontEndStatuses) values[count++] = StatusValue(status);
  for (const auto status : kWatermarkStatuses) values[count++] = StatusValue(status);
  for (const auto status : kPngToJpgStatuses) values[count++] = StatusValue(status);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < count; ++j)
      if (values[i] != values[j] && ShellValue(values[i]) == ShellValue(values[j])) return false;
  return true;
}
static_assert(NoTwoStatusesLookAlikeInTheShell());

}  // namespace status_detail

}  // namespace qim
