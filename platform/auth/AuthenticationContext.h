#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/auth/AuthenticationCancellation.h"

namespace hushwarden {

class DeviceOwnerAuthenticator;

// Proof that the device owner authenticated for one operation. Only an authenticator
// can make one, and only after a successful evaluation. It is held by the operation
// that asked for it, handed to device-key use (a key that demands user presence works
// only with a valid context) and ends with that operation: it cannot be copied, and
// nothing keeps or reuses it for a later operation.
class AuthenticationContext {
public:
    AuthenticationContext(AuthenticationContext&& other) noexcept;
    AuthenticationContext& operator=(AuthenticationContext&& other) noexcept;
    AuthenticationContext(const AuthenticationContext&) = delete;
    AuthenticationContext& operator=(const AuthenticationContext&) = delete;
    ~AuthenticationContext() = default;

    // True for every context an authenticator returned: it was evaluated successfully.
    // False only for a moved-from object.
    [[nodiscard]] bool isEvaluated() const noexcept { return id_ != 0; }
    // Evaluated and not invalidated since, neither here nor through the cancellation of
    // the request it came from.
    [[nodiscard]] bool isValid() const noexcept;
    // Unique among the contexts of this process; never 0 for an evaluated context.
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

    // Final: an invalidated context never becomes valid again.
    void invalidate() noexcept { invalidated_ = true; }

private:
    friend class DeviceOwnerAuthenticator;
    AuthenticationContext(std::uint64_t id, std::shared_ptr<const AuthenticationCancellation> cancellation) noexcept
        : id_(id), cancellation_(std::move(cancellation)) {}

    std::uint64_t id_;
    bool invalidated_ = false;
    std::shared_ptr<const AuthenticationCancellation> cancellation_;
};

}  // namespace hushwarden
