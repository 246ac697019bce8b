// ARCHITECTURE.md's layer table is the rule the tree follows: every include between the folders is
// one the table allows, every folder of the build has its row, and each row names the libraries its
// folder makes. The checks themselves are tried on a small tree made for the purpose.
#include <gtest/gtest.h>

#include <filesystem>

#include "layerrules.h"
#include "testutil.h"

namespace corvisk::test {
namespace {

// Starts each fault on a new indented line, so the list stands below the framework's own failure
// text; no faults give an empty string.
std::string Listed(const std::vector<std::string>& vsFaults) {
  std::string sText;
  for (const std::string& s : vsFaults) sText += "\n  " + s;
  return sText;
}

// Reads the file anew on each call, so a test that has rewritten the table gets the new one.
CLayerTable TreeTable(const std::string& sRoot) { return ReadLayerTable(ReadFileBytes(sRoot + "/ARCHITECTURE.md")); }

TEST(LayerTableTest, TheTreeFollowsItsLayerTable) {
  const CLayerTable table = TreeTable(SourceDir());
  // Stops the test here, because a table with problems may lack rows and the checks below would
  // then report misleading faults.
  ASSERT_EQ(table.vsProblems, std::vector<std::string>{}) << Listed(table.vsProblems);
  // Both checks loop over the rows, so a table that ended too early would leave IncludeViolations
  // with little to look at.
  EXPECT_GE(table.rows.size(), 10u);
  const std::vector<std::string> vsMismatches = TableMismatches(SourceDir(), table);
  EXPECT_TRUE(vsMismatches.empty()) << Listed(vsMismatches);
  const std::vector<std::string> vsViolations = IncludeViolations(SourceDir(), table);
  EXPECT_TRUE(vsViolations.empty()) << Listed(vsViolations);
}

// A tree of three folders, low/ under mid/ under top/, each with its library, and tests/ beside them.
class SmallTreeTest : public testing::Test {
 protected:
  // Builds a tree without faults before each test, so whatever a test then reports comes from its
  // own change.
  void SetUp() override {
    // The third row tries the harder forms: two names with words between them, and "everything
    // above" in place of a list.
    Table(
        "| `low/` | the base | `low_lib` | the system | no |\n"
        "| `mid/` | on low | `mid_lib` | `low/` | no |\n"
        "| `top/` | the program | `top_lib`, the program `top` | everything above | yes |\n");
    Write("CMakeLists.txt", "set(CORVISK_FOLDERS low mid\n  top)\n");
    Write("low/CMakeLists.txt", "# The base.\nadd_library(low_lib STATIC low.cpp)\n");
    Write("mid/CMakeLists.txt", "add_library(mid_lib STATIC mid.cpp)\n");
    Write("top/CMakeLists.txt", "add_library(top_lib STATIC top.cpp)\nadd_executable(top main.cpp)\n");
    // <sys/stat.h> has a folder in its name, but the tree has no sys/, so it must be passed over
    // like <string>.
    Write("low/low.h", "#pragma once\n#include <string>\n#include <sys/stat.h>\n");
    // The same header by its path from the root and by its bare name; both lead to low/low.h, the
    // file's own folder.
    Write("low/low.cpp", "#include \"low/low.h\"\n#include \"low.h\"\n");
    // mid/mid.h is never written: the checks judge the folder an include names, not whether the
    // header exists.
    Write("mid/mid.cpp", "#include \"mid/mid.h\"\n#include \"low/low.h\"\n#include <QLabel>\n");
    Write("top/top.cpp", "#include \"mid/mid.h\"\n#include \"low/low.h\"\n");
    // This include draws no fault because tests/ has no row and its files are not visited. The
    // file also makes the folder exist, which the case of a folder without a row needs.
    Write("tests/support/testutil.h", "#pragma once\n#include \"top/top.h\"\n");
  }
  void Table(const std::string& sRows) {
    Write("ARCHITECTURE.md",
          "# Map\n\n## Layers\n\nText.\n\n| Folder | What it is | Libraries | May include | Qt |\n"
          "|---|---|---|---|---|\n" +
              sRows + "\n## Threads\n\n| a | b |\n|---|---|\n| `x/` | y |\n");
  }
  void Write(const std::string& sName, const std::string& sText) {
    // The parent folders come first, so a test can name a file in a new subfolder such as
    // low/sub/.
    std::filesystem::create_directories(std::filesystem::path(m_dir / sName).parent_path());
    WriteFileBytes(m_dir / sName, sText);
  }
  std::vector<std::string> Violations() { return IncludeViolations(m_dir.Path(), TreeTable(m_dir.Path())); }

  CTempDir m_dir;
};

TEST_F(SmallTreeTest, ATreeThatFollowsItsTableHasNoFault) {
  const CLayerTable table = TreeTable(m_dir.Path());
  EXPECT_EQ(table.vsProblems, std::vector<std::string>{});
  ASSERT_EQ(table.rows.size(), 3u);
  // "everything above" has become the two folders, in the order of the table.
  EXPECT_EQ(table.rows[2].vsMayInclude, (std::vector<std::string>{"low", "mid"}));
  // The names keep the order of the cell here; TableMismatches sorts its own copy.
  EXPECT_EQ(table.rows[2].vsLibraries, (std::vector<std::string>{"top_lib", "top"}));
  EXPECT_EQ(TableMismatches(m_dir.Path(), table), std::vector<std::string>{});
  EXPECT_EQ(Violations(), std::vector<std::string>{});
}

struct CIncludeCase {
  const char* pszName;
  const char* pszFile;  // written into the small tree
  const char* pszText;
  const char* pszFault;  // the one line expected
};

// The parameter comes in through WithParamInterface because SmallTreeTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class IncludeFaultTest : public SmallTreeTest, public testing::WithParamInterface<CIncludeCase> {};

TEST_P(IncludeFaultTest, AnIncludeTheTableDoesNotAllowIsNamedWithItsFile) {
  Write(GetParam().pszFile, GetParam().pszText);
  // Compares the whole list, so a second fault fails the test as much as a missing one.
  EXPECT_EQ(Violations(), std::vector<std::string>{GetParam().pszFault});
}

// In the first case the include is on the second line, hence ":2:". In low/sub/y.cpp the subfolder
// has no row, so low's rule applies to it. The last case puts blanks around the hash, and the
// message shows the include in its plain form.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncludeFaultTest,
    testing::Values(
        CIncludeCase{"a_layer_below_includes_one_above", "low/clock.cpp", "// x\n#include \"top/top.h\"\n",
                     "low/clock.cpp:2: #include \"top/top.h\": low/ may not include top/ (ARCHITECTURE.md's layer "
                     "table allows it nothing)"},
        CIncludeCase{"by_angle_brackets", "mid/x.h", "#include <top/top.h>\n",
                     "mid/x.h:1: #include <top/top.h>: mid/ may not include top/ (ARCHITECTURE.md's layer table "
                     "allows it low/)"},
        CIncludeCase{"by_a_relative_path", "low/sub/y.cpp", "#include \"../../mid/mid.h\"\n",
                     "low/sub/y.cpp:1: #include \"../../mid/mid.h\": low/ may not include mid/ (ARCHITECTURE.md's "
                     "layer table allows it nothing)"},
        CIncludeCase{"a_folder_without_a_row", "mid/z.cpp", "  #  include \"tests/support/testutil.h\"\n",
                     "mid/z.cpp:1: #include \"tests/support/testutil.h\": it is in no folder of ARCHITECTURE.md's "
                     "layer table"}),
    [](const testing::TestParamInfo<CIncludeCase>& info) { return std::string(info.param.pszName); });

// The two rows name each other, but only low/ is at fault: when its row is read, mid/ has not been
// seen yet.
TEST_F(SmallTreeTest, ARowMayNameOnlyFoldersAboveIt) {
  Table("| `low/` | the base | `low_lib` | `mid/` | no |\n| `mid/` | on low | `mid_lib` | `low/` | no |\n");
  EXPECT_EQ(TreeTable(m_dir.Path()).vsProblems,
            std::vector<std::string>{"ARCHITECTURE.md:9: low/ may include mid/, which is not a folder above it in "
                                     "the table"});
}

TEST_F(SmallTreeTest, TheTableAndTheBuildNameTheSameFoldersAndLibraries) {
  Write("CMakeLists.txt", "set(CORVISK_FOLDERS low mid top extra)\n");
  Write("mid/CMakeLists.txt", "add_library(mid_lib STATIC mid.cpp)\ncorvisk_add_module(NAME plug SOURCES p.cpp)\n");
  // Folders of the build without a row come first, then the faults of the rows. extra/ needs no
  // folder on disk, since only the list is read. The module gets its prefix and sorts before
  // mid_lib.
  EXPECT_EQ(TableMismatches(m_dir.Path(), TreeTable(m_dir.Path())),
            (std::vector<std::string>{"CMakeLists.txt: extra/ has no row in ARCHITECTURE.md's layer table",
                                      "mid/CMakeLists.txt makes corvisk-plug, mid_lib; ARCHITECTURE.md's layer table "
                                      "says mid_lib"}));
}

}  // namespace
}  // namespace corvisk::test
