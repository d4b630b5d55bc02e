#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hushwarden {

// The user's preferences under named keys ("area.point.setting"). Read and written on the
// main thread; a missing key, or one holding another type, reads as absent.
class UserPreferences {
public:
    virtual ~UserPreferences() = default;
    [[nodiscard]] virtual std::optional<long long> integer(std::string_view key) const = 0;
    [[nodiscard]] virtual std::optional<bool> boolean(std::string_view key) const = 0;
    [[nodiscard]] virtual std::optional<std::string> string(std::string_view key) const = 0;
    virtual void setInteger(std::string_view key, long long value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
};

// Held in memory only: for the development preview's tools and for tests.
class InMemoryPreferences final : public UserPreferences {
public:
    [[nodiscard]] std::optional<long long> integer(std::string_view key) const override { return get<long long>(key); }
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const override { return get<bool>(key); }
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override {
        return get<std::string>(key);
    }
    void setInteger(std::string_view key, long long value) override { values_[std::string(key)] = value; }
    void setBoolean(std::string_view key, bool value) override { values_[std::string(key)] = value; }
    void setString(std::string_view key, std::string_view value) override {
        values_[std::string(key)] = std::string(value);
    }

private:
    template <class T>
    std::optional<T> get(std::string_view key) const {
        const auto found = values_.find(std::string(key));
        if (found == values_.end()) return std::nullopt;
        if (const T* value = std::get_if<T>(&found->second)) return *value;
        return std::nullopt;
    }
    std::map<std::string, std::variant<long long, bool, std::string>> values_;
};

}  // namespace hushwarden
