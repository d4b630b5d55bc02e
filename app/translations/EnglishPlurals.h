#pragma once

// English as the sources write it names every count in the plural ("Found %n variables"); a
// count of one needs the singular. The English plural forms ship as a translation of their
// own, built from hushwarden_en.ts, which the application installs before any other, so a
// translation into another language, installed later, is looked up first.
#include <memory>

class QTranslator;

namespace hushwarden {

// The English plural forms as a translator of their own (for tests that install and remove it).
std::unique_ptr<QTranslator> englishPlurals();

// Installs the English plural forms on the running QCoreApplication once; later calls do
// nothing. Returns whether they are installed.
bool installEnglishPlurals();

}  // namespace hushwarden
