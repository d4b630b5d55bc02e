/*
 * Gives the item store and the device-key backend each their own opening of the same temporary
 * home's support root.
 */
#include "tests/testkit/Computer.h"

#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/testing/SoftwareTpm.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden::testing {

RealDiskComputer::RealDiskComputer()
    : items(home.openSupportRoot()),
      deviceKeys(home.openSupportRoot(), sessionLock, wrappedKeysIn(items, deviceKeyItemServices),
                 tpmUnderTest()) {}

}  // namespace hushwarden::testing
