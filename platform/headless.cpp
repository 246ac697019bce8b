#include "platform/headless.h"

#include <QGuiApplication>
#include <QString>
#include <QtGlobal>
#include <cstdlib>

namespace corvisk {
namespace {

bool IsSet(const char* pszName) {
  const char* pszValue = std::getenv(pszName);
  return pszValue && *pszValue;
}

void DropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

void PrepareQtPlatform() {
  if (!HasDisplay() && !IsSet("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* pszPlatform = std::getenv("QT_QPA_PLATFORM");
  const QString sPlatform = QString::fromLocal8Bit(pszPlatform ? pszPlatform : "");
  if (sPlatform.startsWith(QLatin1String("offscreen")) || sPlatform.startsWith(QLatin1String("minimal"))) {
    qInstallMessageHandler(DropQtMessage);
  }
}

bool IsHeadless() {
  const QString sName = QGuiApplication::platformName();
  return sName == QLatin1String("offscreen") || sName == QLatin1String("minimal");
}

}  // namespace corvisk
