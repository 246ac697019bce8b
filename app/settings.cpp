#include "app/settings.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <type_traits>

#include "caption/placement.h"
#include "hook/commandline.h"
#include "sftp/hostkey.h"

namespace corvisk {
namespace {

// Stores nValue into an integer or flag member; a 16-bit member keeps the low 16 bits.
void StoreInteger(const SettingMember& member, CSettings& settings, int32_t nValue) {
  // The variant holds one alternative, so at most one of these lines stores anything. For the
  // 16-bit member, 65557 is kept as 21.
  if (const auto* p = std::get_if<int32_t CSettings::*>(&member)) settings.*(*p) = nValue;
  if (const auto* p = std::get_if<uint16_t CSettings::*>(&member)) settings.*(*p) = static_cast<uint16_t>(nValue);
  if (const auto* p = std::get_if<bool CSettings::*>(&member)) settings.*(*p) = nValue != 0;
}

// Returns a pointer into the row's own list, or nullptr when no name matches.
const CSettingChoice* FindChoice(const CSettingKey& key, std::string_view sValue) {
  for (const CSettingChoice& choice : key.choices) {
    if (EqualNoCase(choice.pszName, sValue)) return &choice;
  }
  return nullptr;
}

// "a, b or c".
template <typename T, typename Name>
std::string Alternatives(std::span<const T> items, Name name) {
  std::string sList;
  for (size_t i = 0; i < items.size(); ++i) {
    // The last separator differs: four angles give "0, 90, 180 or 270", two protocols "ftp or
    // sftp", and a single item has none.
    if (i > 0) sList += i + 1 == items.size() ? " or " : ", ";
    sList += name(items[i]);
  }
  return sList;
}

// The values the key allows, as the messages and --help say them; empty when any value will do.
std::string AllowedValues(const CSettingKey& key) {
  if (key.range) return std::to_string(key.range->nMin) + " to " + std::to_string(key.range->nMax);
  if (!key.allowed.empty()) return Alternatives(key.allowed, [](int32_t n) { return std::to_string(n); });
  return Alternatives(key.choices, [](const CSettingChoice& choice) { return std::string(choice.pszName); });
}

bool IsAllowedInteger(const CSettingKey& key, int32_t n) {
  if (key.range && (n < key.range->nMin || n > key.range->nMax)) return false;
  return key.allowed.empty() || std::find(key.allowed.begin(), key.allowed.end(), n) != key.allowed.end();
}

// How a number that is not written plainly was read: "60s is read as 60". Flags add what the
// value means.
std::string ReadAs(const CSettingKey& key, std::string_view sValue, const CProfileIntReading& reading) {
  std::string sText = ShownValue(sValue) + " is read as " + std::to_string(reading.nValue);
  if (key.eKind == ESettingKind::Flag) sText += reading.nValue != 0 ? " (on)" : " (off)";
  return sText;
}

// Why the reading rule gave that number.
const char* ReadingReason(const CProfileIntReading& reading) {
  if (!reading.bNumber) return "as it does not begin with a number";
  if (reading.bWrapped) return "as it does not fit in 32 bits";
  return "as a number ends at its first character that is not a digit";
}

// The value an integer member holds, as text.
std::string StoredIntegerText(const SettingMember& member, const CSettings& settings) {
  if (const auto* p = std::get_if<int32_t CSettings::*>(&member)) return std::to_string(settings.*(*p));
  if (const auto* p = std::get_if<uint16_t CSettings::*>(&member)) return std::to_string(settings.*(*p));
  if (const auto* p = std::get_if<bool CSettings::*>(&member)) return settings.*(*p) ? "1" : "0";
  return {};
}

// Stores sValue for the key. Returns what is wrong with it, "" when it is good; a value refused
// may have been stored in part, so the caller stores the default after it. A value from the file
// that is taken but not as written adds a note ("Port=65557 is not 1 to 65535; 21 is used").
std::string Store(const CSettingKey& key, std::string_view sValue, bool bFromFile, CSettings& settings,
                  std::vector<std::string>& vNotes) {
  const std::string sKeyIs = std::string(key.pszName) + "=";
  switch (key.eKind) {
    case ESettingKind::Integer: {
      const CProfileIntReading reading = ReadProfileInt(sValue);
      const int32_t n = reading.nValue;
      if (!IsAllowedInteger(key, n)) {
        return (reading.IsPlain() ? std::to_string(n) : ReadAs(key, sValue, reading) + ", which") + " is not " +
               AllowedValues(key);
      }
      StoreInteger(key.member, settings, key.pfnNormalize ? key.pfnNormalize(n) : n);
      if (!bFromFile) return {};
      const bool bUnexpected = key.expected && (n < key.expected->nMin || n > key.expected->nMax) &&
                               n != ParseProfileInt(key.pszDefault);
      const std::string sExpected = bUnexpected ? std::to_string(key.expected->nMin) + " to " +
                                                      std::to_string(key.expected->nMax)
                                                : std::string();
      const std::string sUsed = StoredIntegerText(key.member, settings) + " is used";
      if (!reading.IsPlain()) {
        vNotes.push_back(sKeyIs + ReadAs(key, sValue, reading) +
                         (bUnexpected ? ", which is not " + sExpected + "; " + sUsed : ", " + std::string(ReadingReason(reading))));
      } else if (bUnexpected) {
        vNotes.push_back(sKeyIs + std::to_string(n) + " is not " + sExpected + "; " + sUsed);
      }
      return {};
    }
    case ESettingKind::Flag: {
      const CProfileIntReading reading = ReadProfileInt(sValue);
      StoreInteger(key.member, settings, reading.nValue != 0 ? 1 : 0);
      if (bFromFile && !reading.IsPlain()) {
        vNotes.push_back(sKeyIs + ReadAs(key, sValue, reading) + ", " + ReadingReason(reading));
      }
      return {};
    }
    case ESettingKind::Choice: {
      const CSettingChoice* pChoice = FindChoice(key, sValue);
      if (!pChoice) return ShownValue(sValue) + " is not " + AllowedValues(key);
      StoreInteger(key.member, settings, pChoice->nValue);
      return {};
    }
    case ESettingKind::Text: {
      const char* pszProblem = key.pfnApply ? key.pfnApply(sValue, settings, vNotes)
                               : key.pfnCheck ? key.pfnCheck(sValue)
                                              : nullptr;
      if (pszProblem) return ShownValue(sValue) + " " + pszProblem;
      if (!key.pfnApply) {
        settings.*std::get<std::string CSettings::*>(key.member) =
            key.bHomePath ? ExpandHomeFolder(sValue) : std::string(sValue);
      }
      return {};
    }
  }
  return {};
}

// The default of the key with the keys before it read into settings.
const char* DefaultFor(const CSettingKey& key, const CSettings& settings) {
  return key.pfnDefault ? key.pfnDefault(settings) : key.pszDefault;
}

}  // namespace

void ReadSettingKeys(std::span<const CSettingKey> keys, const CProfileFile& profile, CSettings& settings,
                     std::vector<CSettingProblem>& problems) {
  for (const CSettingKey& key : keys) {
    // An absent key and an empty value both give the default, as the Windows reader's do.
    const std::optional<std::string> sFound = profile.Find(kSettingsSection, key.pszName);
    const char* pszDefault = DefaultFor(key, settings);
    const bool bFromFile = sFound && !sFound->empty();
    const std::string_view sValue = bFromFile ? std::string_view(*sFound) : pszDefault;
    std::vector<std::string> vNotes;
    const std::string sRefusal = Store(key, sValue, bFromFile, settings, vNotes);
    for (std::string& sNote : vNotes) problems.push_back({std::move(sNote), false});
    if (sRefusal.empty()) continue;
    const std::string sWhat = std::string(key.pszName) + "=" + sRefusal;
    if (key.eOnBad == EBadValue::Fail) {
      problems.push_back({sWhat, true});
    } else if (key.pszRefusedMeans) {
      problems.push_back({sWhat + "; " + key.pszRefusedMeans, false});
    } else {
      const std::string sDefault = *pszDefault ? std::string(pszDefault) : "the default";
      problems.push_back({sWhat + "; " + sDefault + " is used", false});
    }
    std::vector<std::string> vDefaultNotes;
    Store(key, pszDefault, false, settings, vDefaultNotes);
  }
}

CSettings ReadSettings(const CProfileFile& profile, std::vector<CSettingProblem>* pProblems) {
  CSettings settings;
  std::vector<CSettingProblem> problems;
  ReadSettingKeys(kSettingKeys, profile, settings, problems);
  // Replaces what the caller's vector held, whereas ReadSettingKeys appends.
  if (pProblems) *pProblems = std::move(problems);
  return settings;
}

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (a letter left out, added or changed, or two neighbours swapped) that turn a into b,
// without regard to ASCII case.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t nCost = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + nCost});
      if (i > 1 && j > 1 && LowerAscii(a[i - 1]) == LowerAscii(b[j - 2]) && LowerAscii(a[i - 2]) == LowerAscii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

bool IsSettingsSection(std::string_view sName) { return EqualNoCase(sName, kSettingsSection); }

const CSettingKey* FindKey(std::span<const CSettingKey> keys, std::string_view sName) {
  for (const CSettingKey& key : keys) {
    if (EqualNoCase(key.pszName, sName)) return &key;
  }
  return nullptr;
}

std::string Where(const std::string& sFileName, int nLine) {
  return sFileName.empty() ? std::string() : sFileName + ":" + std::to_string(nLine) + ": ";
}

// The problem of a section other than [General]: its keys are not read.
CUnreadName UnreadSection(const CProfileFile& profile, size_t nSection, const std::string& sFileName,
                              std::span<const CSettingKey> keys) {
  const CProfileFile::CSection& section = profile.Sections()[nSection];
  static constexpr const char* kGeneral[] = {kSettingsSection};
  CUnreadName problem;
  problem.sMessage = Where(sFileName, section.nLine) + "[" + ShownValue(section.sName) +
                     "] is not a section of the settings, so its keys are not read; " +
                     (NearestName(section.sName, kGeneral) ? "did you mean [General]?" : "they all go in [General]");
  for (const CProfileFile::CEntry& entry : profile.Entries()) {
    if (!EqualNoCase(profile.Sections()[entry.nSection].sName, section.sName)) continue;
    if (const CSettingKey* pKey = FindKey(keys, entry.sKey)) problem.vUnread.emplace_back(pKey->pszName);
  }
  return problem;
}

}  // namespace

const char* NearestName(std::string_view sName, std::span<const char* const> names) {
  const char* pszBest = nullptr;
  size_t nBest = 0;
  for (const char* pszName : names) {
    const size_t nLength = std::max(sName.size(), std::strlen(pszName));
    const size_t nAllowed = nLength <= 4 ? 1 : nLength <= 8 ? 2 : 3;
    const size_t nDistance = EditDistance(sName, pszName);
    if (nDistance <= nAllowed && (!pszBest || nDistance < nBest)) {
      pszBest = pszName;
      nBest = nDistance;
    }
  }
  return pszBest;
}

std::string ShownValue(std::string_view sValue) {
  constexpr size_t kWhole = 60;
  constexpr size_t kStart = 40;
  size_t nCut = sValue.size();
  if (nCut > kWhole) {
    nCut = kStart;
    // Not in the middle of a UTF-8 sequence.
    while (nCut > 0 && (static_cast<unsigned char>(sValue[nCut]) & 0xC0) == 0x80) --nCut;
  }
  // A control character (an escape sequence) would act on the terminal that shows the message.
  std::string sShown(sValue.substr(0, nCut));
  for (char& c : sShown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  if (nCut < sValue.size()) sShown += "... (" + std::to_string(sValue.size()) + " bytes)";
  return sShown;
}

std::vector<CUnreadName> UnreadNames(const CProfileFile& profile, const std::string& sFileName,
                                     std::span<const CSettingKey> keys) {
  std::vector<std::pair<int, CUnreadName>> found;  // with the line each stands on
  std::vector<const char*> vNames;
  for (const CSettingKey& key : keys) vNames.push_back(key.pszName);

  // Settings before any section: the line [General] was left out. Other text there (a file that is
  // no settings file at all) is not named.
  const std::vector<CProfileFile::CEntry>& outside = profile.EntriesOutsideSections();
  const bool bSettingsOutside = std::any_of(outside.begin(), outside.end(),
                                            [&](const CProfileFile::CEntry& entry) { return FindKey(keys, entry.sKey); });
  if (bSettingsOutside) {
    CUnreadName problem;
    problem.sMessage = Where(sFileName, outside.front().nLine) +
                       (outside.size() == 1 ? ShownValue(outside.front().sKey) + " stands"
                                            : "the " + std::to_string(outside.size()) + " keys from " +
                                                  ShownValue(outside.front().sKey) + " on stand") +
                       " before any section, so nothing there is read; the settings go below a line [General]";
    for (const CProfileFile::CEntry& entry : outside) {
      if (const CSettingKey* pKey = FindKey(keys, entry.sKey)) problem.vUnread.emplace_back(pKey->pszName);
    }
    found.emplace_back(outside.front().nLine, std::move(problem));
  }

  std::vector<std::string> vSaid;  // names warned about already, section names in brackets
  const auto saidBefore = [&vSaid](const std::string& sName) {
    for (const std::string& s : vSaid) {
      if (EqualNoCase(s, sName)) return true;
    }
    vSaid.push_back(sName);
    return false;
  };
  for (size_t nSection = 0; nSection < profile.Sections().size(); ++nSection) {
    const std::string& sSection = profile.Sections()[nSection].sName;
    if (!IsSettingsSection(sSection) && !saidBefore("[" + sSection + "]")) {
      found.emplace_back(profile.Sections()[nSection].nLine, UnreadSection(profile, nSection, sFileName, keys));
    }
  }
  for (const CProfileFile::CEntry& entry : profile.Entries()) {
    if (!IsSettingsSection(profile.Sections()[entry.nSection].sName)) continue;
    if (FindKey(keys, entry.sKey) || saidBefore(entry.sKey)) continue;
    CUnreadName problem;
    const char* pszNearest = NearestName(entry.sKey, vNames);
    problem.sMessage = Where(sFileName, entry.nLine) + "\"" + ShownValue(entry.sKey) + "\" is not a setting" +
                       (pszNearest ? std::string("; did you mean \"") + pszNearest + "\"?"
                                   : std::string(", so it is not read; corvisk --help lists them"));
    if (pszNearest) problem.vUnread.emplace_back(pszNearest);
    found.emplace_back(entry.nLine, std::move(problem));
  }
  // In the order of the file.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CUnreadName> unread;
  for (auto& [nLine, name] : found) unread.push_back(std::move(name));
  return unread;
}

std::string SettingsInEffectText(const CSettings& settings, const CProfileFile& profile,
                                 std::span<const CSettingKey> keys) {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t nWidth = 0;
  for (const CSettingKey& key : keys) {
    const CProfileFile::CEntry* pEntry = profile.FindEntry(kSettingsSection, key.pszName);
    const bool bFromFile = pEntry && !pEntry->sValue.empty();
    // Whether the file's value was taken: stored again into a copy, it is not refused.
    bool bRefused = false;
    if (bFromFile) {
      CSettings scratch = settings;
      std::vector<std::string> vNotes;
      bRefused = !Store(key, pEntry->sValue, false, scratch, vNotes).empty();
    }
    std::string sValue;
    if (key.eKind == ESettingKind::Choice) {
      const int32_t nValue = settings.*std::get<int32_t CSettings::*>(key.member);
      for (const CSettingChoice& choice : key.choices) {
        if (choice.nValue == nValue) sValue = choice.pszName;
      }
    } else if (key.eKind != ESettingKind::Text) {
      sValue = StoredIntegerText(key.member, settings);
    } else if (const auto* p = std::get_if<std::string CSettings::*>(&key.member)) {
      sValue = settings.*(*p);
    } else {
      sValue = bFromFile && !bRefused ? pEntry->sValue : DefaultFor(key, settings);
    }
    if (key.bSecret && !sValue.empty()) sValue = "********";
    std::string sSource = "default";
    if (bFromFile) sSource = (bRefused ? "default, line " : "line ") + std::to_string(pEntry->nLine) + (bRefused ? " refused" : "");
    rows.emplace_back("  " + std::string(key.pszName) + "=" + ShownValue(sValue), sSource);
    nWidth = std::max(nWidth, rows.back().first.size());
  }
  // A long value does not push every other line's source out of view.
  nWidth = std::min<size_t>(nWidth, 40);
  std::string sText;
  for (const auto& [sSetting, sSource] : rows) {
    sText += sSetting + std::string(std::max(nWidth, sSetting.size()) - sSetting.size() + 2, ' ') + sSource + "\n";
  }
  return sText;
}

const char* SettingKindName(ESettingKind eKind) {
  switch (eKind) {
    case ESettingKind::Integer: return "integer";
    case ESettingKind::Flag: return "flag";
    case ESettingKind::Text: return "text";
    case ESettingKind::Choice: return "choice";
  }
  return "";
}

std::string DocumentedDefault(const CSettingKey& key) {
  // Shows the fixed default even when pfnDefault may replace it: Port is listed with 21, and its
  // help text mentions 22.
  return *key.pszDefault ? std::string(key.pszDefault) : std::string("empty");
}

std::string SettingsHelpText(std::span<const CSettingKey> keys) {
  constexpr size_t kLineWidth = 80;
  size_t nNameWidth = 0;
  size_t nDefaultWidth = 0;
  for (const CSettingKey& key : keys) {
    nNameWidth = std::max(nNameWidth, std::strlen(key.pszName));
    nDefaultWidth = std::max(nDefaultWidth, DocumentedDefault(key).size());
  }
  // The width is unsigned, so s must not be longer than nWidth. The first loop ensures this for
  // names and defaults; 7 is the length of "integer", the longest kind name.
  const auto column = [](std::string s, size_t nWidth) { return s + std::string(nWidth - s.size() + 2, ' '); };
  const size_t nHelpColumn = 2 + nNameWidth + 2 + std::strlen("integer") + 2 + nDefaultWidth + 2;
  std::string sText;
  for (const CSettingKey& key : keys) {
    std::string sHelp = key.pszHelp;
    if (const std::string sAllowed = AllowedValues(key); !sAllowed.empty()) sHelp += " (" + sAllowed + ")";
    std::string sLine = "  " + column(key.pszName, nNameWidth) + column(SettingKindName(key.eKind), 7) +
                        column(DocumentedDefault(key), nDefaultWidth);
    // A help too long for the line goes on below it, word by word, in the same column.
    std::istringstream words(sHelp);
    bool bFirstWord = true;
    for (std::string sWord; words >> sWord; bFirstWord = false) {
      // The added 1 is the blank before the word, so a line may be exactly 80 long. The first word
      // always stays beside its key, and a word too long for the column still gets a line.
      if (!bFirstWord && sLine.size() + 1 + sWord.size() > kLineWidth) {
        sText += sLine + "\n";
        sLine = std::string(nHelpColumn, ' ') + sWord;
      } else {
        sLine += (bFirstWord ? "" : " ") + sWord;
      }
    }
    sText += sLine + "\n";
  }
  return sText;
}

const char* ParsePixelFormatSetting(std::string_view sValue, uint32_t& dwPixelFormat, std::vector<std::string>&) {
  // Cleared first, so that an empty or refused text leaves 0, the fastest format for the size.
  dwPixelFormat = 0;
  if (sValue.empty()) return nullptr;
  const std::optional<uint32_t> dw = ParseFourCC(std::string(sValue));
  if (!dw) return "is no FourCC such as MJPG or YUYV";
  dwPixelFormat = *dw;
  return nullptr;
}

const char* ParseControlsSetting(std::string_view sValue, std::vector<CControlSetting>& vControls,
                                 std::vector<std::string>& vNotes) {
  std::vector<std::string> vBad;
  vControls = ParseControls(std::string(sValue), vBad);
  for (const std::string& sBad : vBad) {
    vNotes.push_back("Controls: \"" + ShownValue(sBad) + "\" is no name=value pair; it is left out");
  }
  return nullptr;
}

const char* CheckStatusFileName(std::string_view sValue) {
  // The endings must stay the same as those StatusFormatFor knows, or an accepted name would have
  // no format.
  if (sValue.empty() || sValue.ends_with(".json") || sValue.ends_with(".prom")) return nullptr;
  return "does not end in .json or .prom";
}

const char* CheckHostKeyPin(std::string_view sValue) {
  // The parsed pin serves only this check; the setting keeps the text. The key's row fails the
  // start on a bad value, since falling back to the empty default would mean no pin at all.
  CHostKeyPin pin;
  return sValue.empty() || ParseHostKeyPin(sValue, pin) ? nullptr
                                                         : "is not a SHA256 fingerprint as ssh-keygen -l prints it";
}

// Rows with this check have a default that is not empty, so an empty value is replaced before it
// gets here.
const char* CheckPlacement(std::string_view sValue) {
  return ParsePlacement(sValue) ? nullptr : "is not a place (top or bottom, a dash, then left, centre or right)";
}

const char* CheckColour(std::string_view sValue) {
  return ParseColour(sValue) ? nullptr : "is not a colour (#RRGGBB or #AARRGGBB)";
}

const char* CheckOnPicture(std::string_view sValue) {
  if (sValue.empty()) return nullptr;
  const auto words = SplitCommandLine(sValue);
  if (!words.IsError()) return nullptr;
  // The text says where the fault is, so it is made here; the settings reader copies it at once.
  thread_local std::string sProblem;
  sProblem = CommandLineFaultText(words.Error());
  return sProblem.c_str();
}

std::string InsecureTlsWarning(const CSettings& settings) {
  if (settings.m_nProtocol != kProtocolFtp || settings.m_nFTPS == 0 || !settings.m_bFTPSInsecure) return {};
  return std::string("warning: ") + KeyName(&CSettings::m_bFTPSInsecure) +
         " is set: the FTP server's certificate is not verified, so the connection can be intercepted";
}

bool KeyValueDiffers(const CSettingKey& key, const CSettings& a, const CSettings& b) {
  if (key.pfnSame) return !key.pfnSame(a, b);
  return std::visit(
      [&](const auto& pMember) {
        if constexpr (std::is_same_v<std::decay_t<decltype(pMember)>, std::monostate>) {
          return false;
        } else {
          return a.*pMember != b.*pMember;
        }
      },
      key.member);
}

CReloadNeeds ReloadNeeds(const CSettings& before, const CSettings& after, std::span<const CSettingKey> keys) {
  CReloadNeeds needs;
  for (const CSettingKey& key : keys) {
    if (KeyValueDiffers(key, before, after)) needs.Add(key.eReload);
  }
  return needs;
}

}  // namespace corvisk
