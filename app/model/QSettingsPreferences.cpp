/*
 * Reads and writes typed preferences through the borrowed QSettings object, converting keys and
 * text between UTF-8 and QString. Each getter accepts its own type or, for numbers and flags, the
 * text form too; a missing key or other content yields nullopt, so callers choose the default.
 */
#include "app/model/QSettingsPreferences.h"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace hushwarden {
namespace {

// The size is passed along because a string_view need not end in a null character.
QString keyOf(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

// An INI file keeps no types: what was written as a number or a flag comes back as text.
// Only the exact forms this class writes are read back as such.
std::optional<long long> QSettingsPreferences::integer(std::string_view key) const {
    const QVariant value = settings_.value(keyOf(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) return value.toLongLong();
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    bool ok = false;
    const long long number = value.toString().toLongLong(&ok, 10);
    // Printing the number back rejects loose spellings: "007" and "+7" both parse as 7 yet print
    // as "7", so they read as absent. Overflow clears `ok`.
    if (!ok || QString::number(number) != value.toString()) return std::nullopt;
    return number;
}

std::optional<bool> QSettingsPreferences::boolean(std::string_view key) const {
    const QVariant value = settings_.value(keyOf(key));
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    // The comparison is case-sensitive, so "True" or "1" reads as absent.
    if (value.toString() == QLatin1String("true")) return true;
    if (value.toString() == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<std::string> QSettingsPreferences::string(std::string_view key) const {
    const QVariant value = settings_.value(keyOf(key));
    if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void QSettingsPreferences::setInteger(std::string_view key, long long value) {
    // Keeps the LongLong type that integer() accepts directly.
    settings_.setValue(keyOf(key), QVariant::fromValue(value));
}

void QSettingsPreferences::setBoolean(std::string_view key, bool value) { settings_.setValue(keyOf(key), value); }

void QSettingsPreferences::setString(std::string_view key, std::string_view value) {
    // keyOf serves here only as the UTF-8 conversion of the value.
    settings_.setValue(keyOf(key), keyOf(value));
}

}  // namespace hushwarden
