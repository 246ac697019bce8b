// The key tables of the README and the man page, and the key list of --help, agree with the settings
// table: every key documented, with the table's kind and default, and no key that the program does
// not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "app/settings.h"
#include "testutil.h"

namespace corvisk {
namespace {

struct CDocumentedKey {
  std::string sKind;  // empty where the documentation does not give it
  std::string sDefault;
  std::string sHelp;  // --help only
};

using DocumentedKeys = std::map<std::string, CDocumentedKey>;

std::vector<std::string> Lines(const std::string& sText) {
  std::vector<std::string> lines;
  std::istringstream in(sText);
  for (std::string sLine; std::getline(in, sLine);) lines.push_back(sLine);
  return lines;
}

// Every row of every table headed "| Key | Default | Meaning |".
DocumentedKeys ReadmeKeys(const std::string& sText) {
  static const std::regex kRow(R"(^\| `([^`]+)` \| ([^|]*[^| ]) +\|)");
  DocumentedKeys keys;
  bool bInTable = false;
  for (const std::string& sLine : Lines(sText)) {
    if (sLine == "| Key | Default | Meaning |") {
      bInTable = true;
      continue;
    }
    if (sLine.empty() || sLine[0] != '|') bInTable = false;
    std::smatch m;
    if (bInTable && std::regex_search(sLine, m, kRow)) keys[m[1]] = {"", m[2], ""};
  }
  return keys;
}

// Every entry ".B Key \fR(kind, default value)" of the page's source.
DocumentedKeys ManPageKeys(const std::string& sText) {
  static const std::regex kEntry(R"(^\.B (\w+) \\fR\((\w+), default (.*)\)$)");
  DocumentedKeys keys;
  for (const std::string& sLine : Lines(sText)) {
    std::smatch m;
    if (!std::regex_match(sLine, m, kEntry)) continue;
    keys[m[1]] = {m[2], std::regex_replace(m[3].str(), std::regex(R"(\\-)"), "-"), ""};
  }
  return keys;
}

// The lines "  Key  kind  default  help" of --help; a help may go on in lines further indented.
DocumentedKeys HelpKeys(const std::string& sText) {
  static const std::regex kLine(R"(^  (\w+) +(integer|flag|text|choice) +(\S+) +(.*)$)");
  static const std::regex kContinued(R"(^ {4,}(\S.*)$)");
  DocumentedKeys keys;
  CDocumentedKey* pLast = nullptr;
  for (const std::string& sLine : Lines(sText)) {
    std::smatch m;
    if (std::regex_match(sLine, m, kLine)) {
      pLast = &(keys[m[1]] = {m[2], m[3], m[4]});
    } else if (pLast && std::regex_match(sLine, m, kContinued)) {
      pLast->sHelp += " " + m[1].str();
    } else {
      pLast = nullptr;
    }
  }
  return keys;
}

// One failure per key that is missing, documented differently, or documented but not read.
void ExpectDocumentsTheTable(const DocumentedKeys& documented, const char* pszWhere) {
  for (const CSettingKey& key : kSettingKeys) {
    const auto it = documented.find(key.pszName);
    if (it == documented.end()) {
      ADD_FAILURE() << pszWhere << " does not document the key " << key.pszName;
      continue;
    }
    EXPECT_EQ(it->second.sDefault, DocumentedDefault(key)) << pszWhere << ": the default of " << key.pszName;
    if (!it->second.sKind.empty()) {
      EXPECT_EQ(it->second.sKind, SettingKindName(key.eKind)) << pszWhere << ": the kind of " << key.pszName;
    }
  }
  for (const auto& [sName, doc] : documented) {
    const bool bKnown = std::any_of(std::begin(kSettingKeys), std::end(kSettingKeys),
                                    [&](const CSettingKey& key) { return sName == key.pszName; });
    EXPECT_TRUE(bKnown) << pszWhere << " documents " << sName << ", which the program does not read";
  }
}

TEST(SettingsDocsTest, ReadmeKeyTableHasEveryKeyWithItsDefault) {
  const DocumentedKeys keys = ReadmeKeys(test::ReadFileBytes(test::SourceDir() + "/README.md"));
  ASSERT_FALSE(keys.empty()) << "no key table in README.md";
  ExpectDocumentsTheTable(keys, "README.md");
}

TEST(SettingsDocsTest, ManPageHasEveryKeyWithItsKindAndDefault) {
  const DocumentedKeys keys = ManPageKeys(test::ReadFileBytes(test::SourceDir() + "/packaging/corvisk.1"));
  ASSERT_FALSE(keys.empty()) << "no settings in packaging/corvisk.1";
  ExpectDocumentsTheTable(keys, "packaging/corvisk.1");
}

TEST(SettingsDocsTest, HelpListsEveryKeyWithItsKindDefaultAndHelp) {
  const test::CRunResult r = test::RunProgram({test::ProgramPath(), "--help"}, {{"DISPLAY", test::kUnset}});
  EXPECT_EQ(r.nExitStatus, 0);
  const DocumentedKeys keys = HelpKeys(r.sStdout);
  ExpectDocumentsTheTable(keys, "--help");
  for (const CSettingKey& key : kSettingKeys) {
    // A range or the choices may follow the help line.
    if (keys.count(key.pszName)) {
      EXPECT_EQ(keys.at(key.pszName).sHelp.rfind(key.pszHelp, 0), 0u) << key.pszName;
    }
  }
}

// A help too long for the line, and the range or the choices that follow a help, go on below it in
// the help's column; no line is wider than 80 columns.
constexpr CSettingChoice kSides[] = {{"left", 0}, {"right", 1}};
constexpr CSettingKey kLongHelpKeys[] = {
    IntegerKey("Size", &CSettings::m_nWidth, "0", "a size").Range(0, 1000),
    ChoiceKey("Side", &CSettings::m_nHeight, kSides, "right", "the side of the picture that the text is drawn on"),
    TextKey("Font", &CSettings::m_sFile, "the family name of the font as fontconfig knows it, for example DejaVu Sans"),
};

TEST(SettingsDocsTest, LongHelpGoesOnInItsColumn) {
  const std::string sText = SettingsHelpText(kLongHelpKeys);
  for (const std::string& sLine : Lines(sText)) EXPECT_LE(sLine.size(), 80u) << sLine;
  const DocumentedKeys keys = HelpKeys(sText);
  ASSERT_EQ(keys.size(), 3u) << sText;
  EXPECT_EQ(keys.at("Size").sHelp, "a size (0 to 1000)");
  EXPECT_EQ(keys.at("Side").sHelp, "the side of the picture that the text is drawn on (left or right)");
  EXPECT_EQ(keys.at("Side").sDefault, "right");
  EXPECT_EQ(keys.at("Font").sHelp, "the family name of the font as fontconfig knows it, for example DejaVu Sans");
  EXPECT_EQ(keys.at("Font").sDefault, "empty");
}

}  // namespace
}  // namespace corvisk
