#pragma once

#include <QByteArray>
#include <QString>

#include "platform/base/SecretBytes.h"
#include "platform/base/SecretMemory.h"

// Qt's text types for a secret on its way in or out of SecretBytes: the buffer is
// overwritten before Qt frees it. A buffer shared with another QString is not this one's to
// wipe; detaching would only wipe a fresh copy, so a shared one is just released.
namespace hushwarden {

inline void wipe(QString& text) noexcept {
    if (!text.isEmpty() && text.isDetached()) {
        wipeSecretMemory(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text.clear();
}

inline void wipe(QByteArray& bytes) noexcept {
    if (!bytes.isEmpty() && bytes.isDetached()) {
        wipeSecretMemory(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

// The text's UTF-8 bytes as a secret; the intermediate bytes are wiped.
[[nodiscard]] inline SecretBytes secretFromText(const QString& text) {
    QByteArray bytes = text.toUtf8();
    SecretBytes secret = SecretBytes::copyOf(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    wipe(bytes);
    return secret;
}

}  // namespace hushwarden
