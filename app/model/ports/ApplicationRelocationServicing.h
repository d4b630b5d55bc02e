#pragma once

// Seam with the system services (relocation into ~/Applications): the model needs only
// the status. The lead reconciles this header with app/services when both land.
namespace hushwarden {

enum class ApplicationRelocationStatus { installed, readyToInstall, replacementRequired, unavailable };

// Where the running bundle stands relative to the installed copy in ~/Applications.
class ApplicationRelocationServicing {
public:
    virtual ~ApplicationRelocationServicing() = default;
    // Never throws: anything that cannot be judged is unavailable.
    [[nodiscard]] virtual ApplicationRelocationStatus status() = 0;
};

}  // namespace hushwarden
