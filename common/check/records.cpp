// The kinds of finding and the text form of a finding.
#include <array>
#include <string>
#include <string_view>

#include "common/check/check.h"

namespace dirod::check {

namespace {

struct KindRow {
  std::string_view name;
  std::string_view title;
};

// The kind's value is the row index, so the rows must stay in the order of the kind constants. A
// surplus row does not compile, but a missing one would leave empty strings at the end.
constexpr std::array<KindRow, kKinds> kKindTable = {{
    {"GeneralError", "General check"},
    {"LivePhotoZIPNotExist", "LivePhoto ZIP file check"},
    {"LivePhotoImageNotExist", "LivePhoto Image file check"},
    {"LivePhotoImageDuplicate", "LivePhoto Image file duplication check"},
    {"LivePhotoImageZeroSize", "LivePhoto Image file zero size check"},
    {"AssetZeroSize", "Asset file zero size check"},
    {"AssetMissInFS", "Asset in file system check"},
    {"AssetMissInDB", "Asset in database check"},
    {"AssetDateDiff", "Asset create date in file system check"},
    {"AssetExtDiff", "Asset extension check"},
    {"AssetPathDiff", "Asset location check"},
    {"AssetHashDuplicate", "Asset file hash duplication check"},
    {"UserMissInFS", "User directory in file system check"},
    {"UserMissInDB", "User in database check"},
    {"PreviewMiss", "Preview files in file system check"},
    {"MasterDirMiss", "Master directory in file system check"},
    {"PreviewDirMiss", "Preview directory in file system check"},
}};

}  // namespace

// A kind outside the table gives an empty name, while KindTitle gives a readable text. Both return
// views of literals, which stay valid for the whole run.
std::string_view KindName(int kind) {
  if (kind < 0 || kind >= kKinds) return "";
  return kKindTable[kind].name;
}

std::string_view KindTitle(int kind) {
  if (kind < 0 || kind >= kKinds) return "unknown check";
  return kKindTable[kind].title;
}

// Empty fields keep their separating space, so positions stay countable: user 7 with only the name
// "a" gives "{7 a", four spaces, "<nil>", four spaces and "}".
std::string InconsistentAsset::String() const {
  std::string s = "{" + std::to_string(UserID);
  for (const std::string* f : {&Asset1Name, &Asset1Path, &Asset1Hash, &Asset1Error}) {
    s += ' ';
    s += *f;
  }
  // Only the presence of tags is shown, not their content.
  s += Asset1Tags ? " &{...}" : " <nil>";
  for (const std::string* f : {&Asset2Name, &Asset2Path, &Asset2Hash, &Asset2Error}) {
    s += ' ';
    s += *f;
  }
  s += '}';
  return s;
}

}  // namespace dirod::check
