#pragma once
// The layer rules as ARCHITECTURE.md states them, read from its table, and the checks of the tree
// against them: which folder's files include which folders, and which libraries each folder's
// CMakeLists.txt makes. Each check gives one line per fault, naming the file and what is wrong.

#include <string>
#include <vector>

namespace corvisk::test {

// One row of the layer table: a folder ("platform/inet", without the slash), the folders it may
// include besides itself, and its libraries as the table names them.
struct CLayerRow {
  std::string sFolder;
  std::vector<std::string> vsMayInclude;
  std::vector<std::string> vsLibraries;
};

struct CLayerTable {
  std::vector<CLayerRow> rows;
  std::vector<std::string> vsProblems;  // a table that cannot be read as the rule, line by line
};

// The first table under the heading "## Layers" of the Markdown text: its columns "Folder",
// "Libraries" and "May include" (backquoted names; "everything above" means every row above).
// A row may only name folders above it.
CLayerTable ReadLayerTable(const std::string& sMarkdown);

// The includes of every source file in the table's folders (a row's subfolders that are rows
// themselves are checked as theirs) that reach a folder the file's row does not allow, or a folder
// of the tree that has no row: "datetime/pattern.cpp:12: #include "app/settings.h": ...".
std::vector<std::string> IncludeViolations(const std::string& sRoot, const CLayerTable& table);

// The folders of CORVISK_FOLDERS in the top CMakeLists.txt text.
std::vector<std::string> BuildFolders(const std::string& sTopCMake);

// What a folder's CMakeLists.txt text makes: its libraries, its modules (as "corvisk-NAME") and
// its programs, sorted.
std::vector<std::string> FolderTargets(const std::string& sCMake);

// The faults of the table against the tree at sRoot: a folder of CORVISK_FOLDERS without a row or a
// row that is not one, and a row whose libraries are not what its folder's CMakeLists.txt makes.
std::vector<std::string> TableMismatches(const std::string& sRoot, const CLayerTable& table);

}  // namespace corvisk::test
