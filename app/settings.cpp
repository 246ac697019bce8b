#include "app/settings.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "caption/placement.h"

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
    if (settings_detail::EqualNoCase(choice.pszName, sValue)) return &choice;
  }
  return nullptr;
}

std::string ChoiceList(const CSettingKey& key) {
  std::string sList;
  for (const CSettingChoice& choice : key.choices) {
    if (!sList.empty()) sList += ", ";
    sList += choice.pszName;
  }
  return sList;
}

std::string RangeText(const CSettingRange& range) {
  return std::to_string(range.nMin) + " to " + std::to_string(range.nMax);
}

// What is wrong with sValue for the key; empty when the key accepts it.
std::string Refusal(const CSettingKey& key, std::string_view sValue) {
  switch (key.eKind) {
    case ESettingKind::Integer:
      if (key.range) {
        const int32_t n = ParseProfileInt(sValue);
        if (n < key.range->nMin || n > key.range->nMax) return "is not in the range " + RangeText(*key.range);
      }
      return {};
    case ESettingKind::Choice:
      return FindChoice(key, sValue) ? std::string() : "is not one of " + ChoiceList(key);
    case ESettingKind::Text: {
      const char* pszProblem = key.pfnCheck ? key.pfnCheck(sValue) : nullptr;
      return pszProblem ? pszProblem : std::string();
    }
    case ESettingKind::Flag:
      return {};
  }
  return {};
}

// Stores sValue, which the key accepts.
void Store(const CSettingKey& key, std::string_view sValue, CSettings& settings) {
  switch (key.eKind) {
    case ESettingKind::Integer: {
      const int32_t n = ParseProfileInt(sValue);
      StoreInteger(key.member, settings, key.pfnNormalize ? key.pfnNormalize(n) : n);
      break;
    }
    case ESettingKind::Flag:
      StoreInteger(key.member, settings, ParseProfileInt(sValue));
      break;
    case ESettingKind::Choice:
      StoreInteger(key.member, settings, FindChoice(key, sValue)->nValue);
      break;
    case ESettingKind::Text:
      settings.*std::get<std::string CSettings::*>(key.member) = std::string(sValue);
      break;
  }
}

}  // namespace

void ReadSettingKeys(std::span<const CSettingKey> keys, const CProfileFile& profile, CSettings& settings,
                     std::vector<CSettingProblem>& problems) {
  for (const CSettingKey& key : keys) {
    // An absent key and an empty value both give the default, as the Windows reader's do.
    const std::optional<std::string> sFound = profile.Find(kSettingsSection, key.pszName);
    std::string_view sValue = sFound && !sFound->empty() ? std::string_view(*sFound) : key.pszDefault;
    if (const std::string sRefusal = Refusal(key, sValue); !sRefusal.empty()) {
      const std::string sWhat = std::string(key.pszName) + "=" + std::string(sValue) + " " + sRefusal;
      if (key.eOnBad == EBadValue::Fail) {
        problems.push_back({sWhat, true});
      } else {
        problems.push_back({"warning: " + sWhat + "; the default (" + DocumentedDefault(key) + ") applies", false});
      }
      sValue = key.pszDefault;
    }
    Store(key, sValue, settings);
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
    if (key.range) sHelp += " (" + RangeText(*key.range) + ")";
    if (!key.choices.empty()) sHelp += " (" + ChoiceList(key) + ")";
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

const char* CheckPlacement(std::string_view sValue) {
  return ParsePlacement(sValue) ? nullptr : "is not a place (top or bottom, a dash, then left, centre or right)";
}

const char* CheckColour(std::string_view sValue) {
  return ParseColour(sValue) ? nullptr : "is not a colour (#RRGGBB or #AARRGGBB)";
}

std::string InsecureTlsWarning(const CSettings& settings) {
  if (settings.m_nFTPS == 0 || !settings.m_bFTPSInsecure) return {};
  return "warning: FTPSInsecure is set: the FTP server's certificate is not verified, so the connection "
         "can be intercepted";
}

}  // namespace corvisk
