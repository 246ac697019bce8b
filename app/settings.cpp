#include "app/settings.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "caption/placement.h"
#include "hook/commandline.h"
#include "sftp/hostkey.h"

namespace corvisk {
namespace {

// Stores nValue into an integer or flag member; a 16-bit member keeps the low 16 bits.
void StoreInteger(const SettingMember& member, CSettings& settings, int32_t nValue) {
  if (const auto* p = std::get_if<int32_t CSettings::*>(&member)) settings.*(*p) = nValue;
  if (const auto* p = std::get_if<uint16_t CSettings::*>(&member)) settings.*(*p) = static_cast<uint16_t>(nValue);
  if (const auto* p = std::get_if<bool CSettings::*>(&member)) settings.*(*p) = nValue != 0;
}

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

// Stores sValue for the key. Returns what is wrong with it, "" when it is good; a value refused
// may have been stored in part, so the caller stores the default after it.
std::string Store(const CSettingKey& key, std::string_view sValue, CSettings& settings,
                  std::vector<std::string>& vNotes) {
  switch (key.eKind) {
    case ESettingKind::Integer: {
      const int32_t n = ParseProfileInt(sValue);
      if (!IsAllowedInteger(key, n)) return std::to_string(n) + " is not " + AllowedValues(key);
      StoreInteger(key.member, settings, key.pfnNormalize ? key.pfnNormalize(n) : n);
      return {};
    }
    case ESettingKind::Flag:
      StoreInteger(key.member, settings, ParseProfileInt(sValue));
      return {};
    case ESettingKind::Choice: {
      const CSettingChoice* pChoice = FindChoice(key, sValue);
      if (!pChoice) return std::string(sValue) + " is not " + AllowedValues(key);
      StoreInteger(key.member, settings, pChoice->nValue);
      return {};
    }
    case ESettingKind::Text: {
      const char* pszProblem = key.pfnApply ? key.pfnApply(sValue, settings, vNotes)
                               : key.pfnCheck ? key.pfnCheck(sValue)
                                              : nullptr;
      if (pszProblem) return std::string(sValue) + " " + pszProblem;
      if (!key.pfnApply) settings.*std::get<std::string CSettings::*>(key.member) = std::string(sValue);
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
    const std::string_view sValue = sFound && !sFound->empty() ? std::string_view(*sFound) : pszDefault;
    std::vector<std::string> vNotes;
    const std::string sRefusal = Store(key, sValue, settings, vNotes);
    for (std::string& sNote : vNotes) problems.push_back({std::move(sNote), false});
    if (sRefusal.empty()) continue;
    const std::string sWhat = std::string(key.pszName) + "=" + sRefusal;
    if (key.eOnBad == EBadValue::Fail) {
      problems.push_back({sWhat, true});
    } else {
      const std::string sDefault = *pszDefault ? std::string(pszDefault) : "the default";
      problems.push_back({sWhat + "; " + sDefault + " is used", false});
    }
    std::vector<std::string> vDefaultNotes;
    Store(key, pszDefault, settings, vDefaultNotes);
  }
}

CSettings ReadSettings(const CProfileFile& profile, std::vector<CSettingProblem>* pProblems) {
  CSettings settings;
  std::vector<CSettingProblem> problems;
  ReadSettingKeys(kSettingKeys, profile, settings, problems);
  if (pProblems) *pProblems = std::move(problems);
  return settings;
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
  for (const std::string& sBad : vBad) vNotes.push_back("Controls: \"" + sBad + "\" is no name=value pair; it is left out");
  return nullptr;
}

const char* CheckStatusFileName(std::string_view sValue) {
  if (sValue.empty() || sValue.ends_with(".json") || sValue.ends_with(".prom")) return nullptr;
  return "does not end in .json or .prom";
}

const char* CheckHostKeyPin(std::string_view sValue) {
  CHostKeyPin pin;
  return sValue.empty() || ParseHostKeyPin(sValue, pin) ? nullptr
                                                         : "is not a SHA256 fingerprint as ssh-keygen -l prints it";
}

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
  return "warning: FTPSInsecure is set: the FTP server's certificate is not verified, so the connection "
         "can be intercepted";
}

}  // namespace corvisk
