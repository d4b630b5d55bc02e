#include "app/shell/ApplicationPages.h"

#include "app/pages/AppModelPages.h"

namespace hushwarden {

PageFactory applicationPageFactory(AppModelPages& pages, VariablesSectionFactory variables) {
    return [&pages, variables = std::move(variables)](AppSection section,
                                                      SectionContext& context) -> std::unique_ptr<QWidget> {
        switch (section) {
        case AppSection::warden: return variables ? variables(context) : placeholderPage(section, context);
        case AppSection::activity: return pages.activityPage();
        case AppSection::terminals: return pages.terminalsPage();
        case AppSection::settings: return pages.settingsPage();
        }
        return placeholderPage(section, context);
    };
}

OnboardingFactory applicationOnboardingFactory(AppModelPages& pages) {
    return [&pages](QWidget& window) { return pages.onboardingSheet(window); };
}

}  // namespace hushwarden
