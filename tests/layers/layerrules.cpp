/*
 * Parses the layer table out of Markdown text and holds a source tree against it in two separate
 * passes. ReadLayerTable turns table lines into rows, and both passes take its result:
 * IncludeViolations walks the rows' folders and scans include lines, while TableMismatches
 * compares the rows with what the CMake files declare. Paths are kept relative to the root, with
 * forward slashes, and folders without a closing slash, so that plain string comparison is enough.
 * Faults are gathered as text in the order they are found, and a fault in one row or file does not
 * stop the others from being looked at.
 */
#include "layerrules.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace corvisk::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTableName = "ARCHITECTURE.md's layer table";

// A closing line break adds no empty element, so "a\nb\n" gives two lines, and index + 1 is the
// line number that the messages show.
std::vector<std::string> Lines(const std::string& sText) {
  std::vector<std::string> vsLines;
  std::istringstream in(sText);
  for (std::string sLine; std::getline(in, sLine);) vsLines.push_back(sLine);
  return vsLines;
}

std::string Trimmed(const std::string& s) {
  const size_t nStart = s.find_first_not_of(" \t");
  // A blank string has to leave here: substr with npos as its start would throw.
  if (nStart == std::string::npos) return {};
  return s.substr(nStart, s.find_last_not_of(" \t") - nStart + 1);
}

// The cells of a Markdown table line "| a | b |".
std::vector<std::string> Cells(const std::string& sLine) {
  std::vector<std::string> vsCells;
  std::string sRest = Trimmed(sLine);
  // Without this the text before the first bar would count as an empty cell and shift every column
  // by one. "| a | b |" gives "a" and "b".
  if (sRest.starts_with('|')) sRest.erase(0, 1);
  if (sRest.ends_with('|')) sRest.pop_back();
  std::istringstream in(sRest);
  for (std::string sCell; std::getline(in, sCell, '|');) vsCells.push_back(Trimmed(sCell));
  return vsCells;
}

std::vector<std::string> Quoted(const std::string& sCell) {
  // The group leaves out the backquotes, and words between the names are passed over: "`top_lib`,
  // the program `top`" gives top_lib and top.
  static const std::regex kQuoted("`([^`]+)`");
  std::vector<std::string> vsItems;
  for (auto it = std::sregex_iterator(sCell.begin(), sCell.end(), kQuoted); it != std::sregex_iterator(); ++it) {
    vsItems.push_back((*it)[1]);
  }
  return vsItems;
}

// The folders a cell names: backquoted names that end with a slash, without it.
std::vector<std::string> QuotedFolders(const std::string& sCell) {
  std::vector<std::string> vsFolders;
  for (std::string sItem : Quoted(sCell)) {
    if (!sItem.ends_with('/')) continue;
    sItem.pop_back();
    vsFolders.push_back(sItem);
  }
  return vsFolders;
}

// The position found in the header serves as the index into the cells of every later row; -1 means
// there is no such column. The match is exact, including case.
int ColumnOf(const std::vector<std::string>& vsHeader, const std::string& sName) {
  const auto it = std::find(vsHeader.begin(), vsHeader.end(), sName);
  return it == vsHeader.end() ? -1 : static_cast<int>(it - vsHeader.begin());
}

bool Contains(const std::vector<std::string>& vs, const std::string& s) {
  return std::find(vs.begin(), vs.end(), s) != vs.end();
}

// {"low", "mid"} with "/" for sEach gives "low/, mid/". An empty list becomes a word so that the
// messages still read as sentences.
std::string Joined(const std::vector<std::string>& vs, const std::string& sEach = "") {
  std::string sText;
  for (const std::string& s : vs) sText += (sText.empty() ? "" : ", ") + s + sEach;
  return sText.empty() ? "nothing" : sText;
}

// A file that cannot be opened gives an empty string, so a missing CMakeLists.txt looks to the
// callers like one that declares nothing.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The slash after the prefix matters: "lowest/x.h" starts with "low" but is not under it. A path
// equal to the folder is not under it either.
bool IsUnder(const std::string& sPath, const std::string& sFolder) {
  return sPath.size() > sFolder.size() && sPath.starts_with(sFolder) && sPath[sFolder.size()] == '/';
}

// The row whose folder holds the tree-relative path sPath most closely; nullptr when none does.
const CLayerRow* RowHolding(const CLayerTable& table, const std::string& sPath) {
  const CLayerRow* pBest = nullptr;
  for (const CLayerRow& row : table.rows) {
    // The longest folder wins whatever the order of the rows: with rows for platform and
    // platform/inet, platform/inet/a.h belongs to the second. Of two rows for the same folder the
    // first is kept, as the comparison is strict.
    if (IsUnder(sPath, row.sFolder) && (!pBest || row.sFolder.size() > pBest->sFolder.size())) pBest = &row;
  }
  return pBest;
}

// Only the last extension counts, so a template such as config.h.in is taken in through ".in".
bool IsSourceFile(const fs::path& path) {
  static const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cc", ".cpp", ".in"};
  return kExtensions.count(path.extension().string()) != 0;
}

// The tree-relative path an include names when it is a file of the tree; empty when it is not
// (the system's headers, a library's). A quoted name without a folder, and one that starts with
// "./" or "../", is taken from the including file's folder.
std::string IncludedTreePath(const fs::path& root, const std::string& sFile, char cOpen, const std::string& sName) {
  const bool bRelative = sName.starts_with("./") || sName.starts_with("../");
  fs::path path;
  if (cOpen == '"' && (bRelative || sName.find('/') == std::string::npos)) {
    // Normalizing works on the text alone and the header need not exist: "../../mid/mid.h"
    // included from low/sub/y.cpp becomes "mid/mid.h".
    path = (fs::path(sFile).parent_path() / sName).lexically_normal();
  } else if (sName.find('/') != std::string::npos) {
    path = fs::path(sName).lexically_normal();
  } else {
    // An angle-bracket name without a folder, such as <string>, ends here.
    return {};
  }
  const std::string sPath = path.generic_string();
  if (sPath.starts_with("../")) return sPath;  // out of the tree: no row holds it
  // Only the first folder has to exist under the root. <sys/stat.h> is dropped when the tree has
  // no sys/, while a missing header in a folder of the tree is still judged by the rules. The
  // error_code overload gives false instead of throwing.
  const std::string sFirst = sPath.substr(0, sPath.find('/'));
  std::error_code error;
  return fs::is_directory(root / sFirst, error) ? sPath : std::string();
}

void CheckFile(const fs::path& root, const std::string& sFile, const CLayerRow& row, const CLayerTable& table,
               std::vector<std::string>& vsFaults) {
  // Applied to one line at a time, with the hash as the first character after blanks, so a line
  // that starts with // does not match. The first group tells the quoted form from the bracketed
  // one, which decides how the name is resolved.
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  const std::vector<std::string> vsLines = Lines(ReadText(root / sFile));
  for (size_t i = 0; i < vsLines.size(); ++i) {
    std::smatch m;
    if (!std::regex_search(vsLines[i], m, kInclude)) continue;
    const char cOpen = m[1].str()[0];
    const std::string sName = m[2];
    const std::string sPath = IncludedTreePath(root, sFile, cOpen, sName);
    if (sPath.empty()) continue;
    const std::string sWhere =
        sFile + ":" + std::to_string(i + 1) + ": #include " + cOpen + sName + (cOpen == '<' ? '>' : '"') + ": ";
    const CLayerRow* pTarget = RowHolding(table, sPath);
    if (!pTarget) {
      vsFaults.push_back(sWhere + "it is in no folder of " + kTableName);
    } else if (pTarget->sFolder != row.sFolder && !Contains(row.vsMayInclude, pTarget->sFolder)) {
      vsFaults.push_back(sWhere + row.sFolder + "/ may not include " + pTarget->sFolder + "/ (" + kTableName +
                         " allows it " + Joined(row.vsMayInclude, "/") + ")");
    }
  }
}

}  // namespace

// One forward pass with a single index: heading, header line, rows. Trouble with the heading or
// the columns returns at once without rows; trouble inside a row is noted and reading goes on, so
// callers should look at vsProblems before they rely on rows.
CLayerTable ReadLayerTable(const std::string& sMarkdown) {
  CLayerTable table;
  const std::vector<std::string> vsLines = Lines(sMarkdown);
  size_t i = 0;
  while (i < vsLines.size() && vsLines[i] != "## Layers") ++i;
  while (i < vsLines.size() && !Trimmed(vsLines[i]).starts_with('|')) ++i;
  // Either search above runs to the end when it finds nothing, so this one test covers a missing
  // heading and a missing table.
  if (i >= vsLines.size()) {
    table.vsProblems.push_back("there is no table under \"## Layers\"");
    return table;
  }
  const std::vector<std::string> vsHeader = Cells(vsLines[i]);
  // Columns are found by name, so their order is free and further columns do no harm.
  const int nFolder = ColumnOf(vsHeader, "Folder");
  const int nLibraries = ColumnOf(vsHeader, "Libraries");
  const int nMayInclude = ColumnOf(vsHeader, "May include");
  if (nFolder < 0 || nLibraries < 0 || nMayInclude < 0) {
    table.vsProblems.push_back("the layer table has no columns \"Folder\", \"Libraries\" and \"May include\"");
    return table;
  }
  // Adding 2 steps over the header and the dashes below it. The first line that does not start
  // with a bar ends the table.
  for (i += 2; i < vsLines.size() && Trimmed(vsLines[i]).starts_with('|'); ++i) {
    const std::vector<std::string> vsCells = Cells(vsLines[i]);
    const std::string sLine = "ARCHITECTURE.md:" + std::to_string(i + 1) + ": ";
    const std::vector<std::string> vsFolder =
        static_cast<int>(vsCells.size()) > nFolder ? QuotedFolders(vsCells[nFolder]) : std::vector<std::string>{};
    // The full cell count makes the indexes for the other two columns valid below; nFolder had to
    // be tested earlier because it is used before this. A row dropped here is also unknown to the
    // rows after it.
    if (static_cast<int>(vsCells.size()) != static_cast<int>(vsHeader.size()) || vsFolder.size() != 1) {
      table.vsProblems.push_back(sLine + "a row needs every column and one folder, written as `name/`");
      continue;
    }
    CLayerRow row;
    row.sFolder = vsFolder.front();
    row.vsLibraries = Quoted(vsCells[nLibraries]);
    const std::string& sMayInclude = vsCells[nMayInclude];
    if (sMayInclude.find("everything above") != std::string::npos) {
      // The current row is not in table.rows yet, so this copies just the rows accepted before it.
      // For low, mid, top the third row gets low and mid.
      for (const CLayerRow& above : table.rows) row.vsMayInclude.push_back(above.sFolder);
    }
    for (const std::string& sFolder : QuotedFolders(sMayInclude)) {
      const bool bAbove = std::any_of(table.rows.begin(), table.rows.end(),
                                      [&](const CLayerRow& above) { return above.sFolder == sFolder; });
      // A row that names itself is caught here too. The folder is still added below, so the
      // include check does not report the same mistake again for every file.
      if (!bAbove) {
        table.vsProblems.push_back(sLine + row.sFolder + "/ may include " + sFolder +
                                   "/, which is not a folder above it in the table");
      }
      // A cell may hold both "everything above" and a folder's name; the folder is then listed
      // once.
      if (!Contains(row.vsMayInclude, sFolder)) row.vsMayInclude.push_back(sFolder);
    }
    for (const CLayerRow& above : table.rows) {
      // The second row is reported but kept, and RowHolding goes on giving the files to the first.
      if (above.sFolder == row.sFolder) table.vsProblems.push_back(sLine + row.sFolder + "/ has a second row");
    }
    table.rows.push_back(row);
  }
  if (table.rows.empty()) table.vsProblems.push_back("the layer table has no rows");
  return table;
}

std::vector<std::string> IncludeViolations(const std::string& sRoot, const CLayerTable& table) {
  std::vector<std::string> vsFaults;
  const fs::path root(sRoot);
  for (const CLayerRow& row : table.rows) {
    std::error_code error;
    if (!fs::is_directory(root / row.sFolder, error)) continue;  // TableMismatches names it
    std::vector<std::string> vsFiles;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / row.sFolder)) {
      if (!entry.is_regular_file() || !IsSourceFile(entry.path())) continue;
      const std::string sFile = entry.path().lexically_relative(root).generic_string();
      // Compares addresses, which works because row is a reference into the same vector that
      // RowHolding searches; with a copy no file would match. The walk of an outer folder also
      // meets the files of nested rows, and this leaves them to their own row.
      if (RowHolding(table, sFile) == &row) vsFiles.push_back(sFile);
    }
    // The directory walk has no fixed order; sorting makes the list of faults the same on every
    // run.
    std::sort(vsFiles.begin(), vsFiles.end());
    for (const std::string& sFile : vsFiles) CheckFile(root, sFile, row, table, vsFaults);
  }
  return vsFaults;
}

std::vector<std::string> BuildFolders(const std::string& sTopCMake) {
  // The bracket expression also matches line breaks, so the list may run over several lines;
  // reading with >> then splits it at any white space.
  static const std::regex kList(R"(set\(CORVISK_FOLDERS\s+([^)]*)\))");
  std::smatch m;
  std::vector<std::string> vsFolders;
  if (!std::regex_search(sTopCMake, m, kList)) return vsFolders;
  std::istringstream in(m[1].str());
  for (std::string sFolder; in >> sFolder;) vsFolders.push_back(sFolder);
  return vsFolders;
}

std::vector<std::string> FolderTargets(const std::string& sCMake) {
  // Anchored at the line's start, so a commented-out call does not count, and the name has to
  // stand on the same line as the call. The optional group keeps the keyword NAME from being taken
  // for the target.
  static const std::regex kTarget(
      R"(^\s*(add_library|add_executable|corvisk_add_module)\(\s*(NAME\s+)?([A-Za-z0-9_.-]+))");
  std::vector<std::string> vsTargets;
  for (const std::string& sLine : Lines(sCMake)) {
    std::smatch m;
    if (!std::regex_search(sLine, m, kTarget)) continue;
    vsTargets.push_back(m[1] == "corvisk_add_module" ? "corvisk-" + m[3].str() : m[3].str());
  }
  std::sort(vsTargets.begin(), vsTargets.end());
  return vsTargets;
}

std::vector<std::string> TableMismatches(const std::string& sRoot, const CLayerTable& table) {
  std::vector<std::string> vsFaults;
  const fs::path root(sRoot);
  const std::vector<std::string> vsBuilt = BuildFolders(ReadText(root / "CMakeLists.txt"));
  // Without the list every row is reported below as well, since no folder can be found in it.
  if (vsBuilt.empty()) vsFaults.push_back("CMakeLists.txt: there is no set(CORVISK_FOLDERS ...)");
  std::vector<std::string> vsRows;
  for (const CLayerRow& row : table.rows) vsRows.push_back(row.sFolder);
  for (const std::string& sFolder : vsBuilt) {
    if (!Contains(vsRows, sFolder)) vsFaults.push_back("CMakeLists.txt: " + sFolder + "/ has no row in " + kTableName);
  }
  for (const CLayerRow& row : table.rows) {
    if (!Contains(vsBuilt, row.sFolder)) {
      vsFaults.push_back(std::string(kTableName) + ": " + row.sFolder + "/ is not in CORVISK_FOLDERS");
      // For a folder outside the build the libraries are not compared.
      continue;
    }
    // FolderTargets gives its names sorted and vectors compare in order, so the table's names are
    // sorted too, in a copy because the table is const.
    std::vector<std::string> vsListed = row.vsLibraries;
    std::sort(vsListed.begin(), vsListed.end());
    const std::vector<std::string> vsMade = FolderTargets(ReadText(root / row.sFolder / "CMakeLists.txt"));
    if (vsListed != vsMade) {
      vsFaults.push_back(row.sFolder + "/CMakeLists.txt makes " + Joined(vsMade) + "; " + kTableName + " says " +
                         Joined(vsListed));
    }
  }
  return vsFaults;
}

}  // namespace corvisk::test
