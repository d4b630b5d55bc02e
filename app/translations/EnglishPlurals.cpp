/*
 * Loads the embedded English plural forms into a QTranslator and installs it on the running
 * application at most once, passing ownership to the application only after Qt has accepted it.
 */
#include "app/translations/EnglishPlurals.h"

#include <QCoreApplication>
#include <QTranslator>

#include <cstddef>

namespace hushwarden {

// The compiled hushwarden_en.ts, written into the build by EmbedFile.cmake.
extern const unsigned char kEnglishPlurals[];
extern const std::size_t kEnglishPluralsSize;

std::unique_ptr<QTranslator> englishPlurals() {
    auto translator = std::make_unique<QTranslator>();
    // QTranslator reads this memory in place instead of copying it, which works because the array
    // lasts as long as the program.
    if (!translator->load(kEnglishPlurals, static_cast<int>(kEnglishPluralsSize))) return nullptr;
    return translator;
}

bool installEnglishPlurals() {
    auto* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    static bool installed = false;
    if (installed) return true;
    std::unique_ptr<QTranslator> translator = englishPlurals();
    if (!translator || !QCoreApplication::installTranslator(translator.get())) return false;
    translator.release()->setParent(application);  // lives as long as the application
    installed = true;
    return true;
}

}  // namespace hushwarden
