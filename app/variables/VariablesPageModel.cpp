/*
 * Supplies one shared table of the model's change signals, as member pointers, so a listener can
 * connect to them in a loop instead of naming each.
 */
#include "app/variables/VariablesPageModel.h"

namespace hushwarden {

const std::vector<VariablesPageModel::ChangeSignal>& VariablesPageModel::changeSignals() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid. A signal added to the class must be entered here too, or listeners using the table
    // will miss it.
    static const std::vector<ChangeSignal> all = {
        &VariablesPageModel::secretsChanged,
        &VariablesPageModel::secretListStateChanged,
        &VariablesPageModel::secretStoreCompatibilityStateChanged,
        &VariablesPageModel::auditRecordingWarningChanged,
        &VariablesPageModel::approvedTerminalsLoadErrorChanged,
        &VariablesPageModel::openDataFolderChanged,
        &VariablesPageModel::isTeamSignedChanged,
        &VariablesPageModel::canInstallShellIntegrationChanged,
        &VariablesPageModel::shellIntegrationInstallationIsSafeChanged,
        &VariablesPageModel::agentStartFailedChanged,
        &VariablesPageModel::isUIOperationInProgressChanged,
        &VariablesPageModel::launchAtLoginStatusChanged,
        &VariablesPageModel::shouldOfferLaunchAtLoginChanged,
        &VariablesPageModel::launchAtLoginErrorChanged,
        &VariablesPageModel::accentStorageValueChanged,
        &VariablesPageModel::managementMutationPromptChanged,
    };
    return all;
}

}  // namespace hushwarden
