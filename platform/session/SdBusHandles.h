#pragma once

#include <memory>

#include <systemd/sd-bus.h>

namespace hushwarden::sdbus {

// Owners for sd-bus's reference-counted objects: every way out of a bus conversation
// drops its connection, messages and error strings.
struct BusDeleter {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() noexcept { return &error_; }
    [[nodiscard]] bool is(const char* name) const noexcept { return sd_bus_error_has_name(&error_, name) != 0; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace hushwarden::sdbus
