#pragma once

#include <QCoreApplication>
#include <QString>
#include <string>

namespace hushwarden {

// The texts the variables page's presenters write, looked up under one translation context;
// the presenters mark each fixed text with QT_TRANSLATE_NOOP("VariablesPage", ...).
struct VariablesPageText {
    Q_DECLARE_TR_FUNCTIONS(VariablesPage)
};

// A presenter's text as shown: its translation when it is one of the marked fixed texts,
// as it stands when it is not (a sentence with a name or a number in it).
[[nodiscard]] inline QString shownText(const std::string& text) { return VariablesPageText::tr(text.c_str()); }

}  // namespace hushwarden
