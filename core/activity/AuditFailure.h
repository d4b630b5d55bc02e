#pragma once

#include "core/model/HushwardenError.h"

// The two refusals of the activity format, shared by its source files.
namespace hushwarden::audit_detail {

// Stored or new activity data that breaks a rule of the format. Nothing is repaired.
[[noreturn]] inline void failIntegrity() {
    throw HushwardenError(HushwardenError::Code::auditLogIntegrityFailure);
}

// A size limit of the log: recording must pause rather than drop or cut an entry.
[[noreturn]] inline void failFull() {
    throw HushwardenError(HushwardenError::Code::auditLogFull);
}

inline void requireIntegrity(bool condition) {
    if (!condition) failIntegrity();
}

}  // namespace hushwarden::audit_detail
