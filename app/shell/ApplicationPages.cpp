/*
 * Builds no page up front: both functions return closures that make a widget when called, and the
 * section one also connects the window's signals to the page it has just made.
 */
#include "app/shell/ApplicationPages.h"

#include "app/pages/AppModelPages.h"
#include "app/pages/SettingsViews.h"
#include "app/variables/WardenTab.h"

namespace hushwarden {

PageFactory applicationPageFactory(AppModelPages& pages, VariablesSectionFactory variables) {
    // `pages` is held by reference, so it must outlive the returned factory; `variables` is moved
    // in and lives with it.
    return [&pages, variables = std::move(variables)](AppSection section,
                                                      SectionContext& context) -> std::unique_ptr<QWidget> {
        switch (section) {
        case AppSection::warden: {
            std::unique_ptr<QWidget> page = variables ? variables(context) : placeholderPage(section, context);
            // Ctrl+F from another page ends in the list's search.
            if (auto* list = page->findChild<WardenTab*>()) {
                // With the list as receiver, Qt drops the connection when the list is destroyed. A
                // placeholder holding no WardenTab is left unconnected.
                QObject::connect(&context.window, &ManagementWindow::searchRequested, list, &WardenTab::focusSearch);
            }
            return page;
        }
        case AppSection::activity: return pages.activityPage();
        case AppSection::terminals: return pages.terminalsPage();
        case AppSection::settings: {
            std::unique_ptr<QWidget> page = pages.settingsPage();
            // The window keeps the page: the tray's zsh set-up reaches it every time.
            if (auto* settings = dynamic_cast<SettingsTab*>(page.get())) {
                QObject::connect(&context.window, &ManagementWindow::shellIntegrationRequested, settings,
                                 &SettingsTab::showShellIntegration);
            }
            return page;
        }
        }
        // Reached only by a section value without a case above, since each case returns.
        return placeholderPage(section, context);
    };
}

OnboardingFactory applicationOnboardingFactory(AppModelPages& pages) {
    return [&pages](QWidget& window) { return pages.onboardingSheet(window); };
}

}  // namespace hushwarden
