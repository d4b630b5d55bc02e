#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "app/editor/VariableEditorModel.h"
#include "core/model/Uuid.h"

namespace hushwarden::testing {

// Stands in for the application model: records what the editor asks and answers each
// save as the test says, at once or when the test completes it.
class RecordingEditorModel final : public VariableEditorModel {
public:
    bool teamSigned = true;
    std::vector<SecretMetadata> stored;
    bool answer = true;
    bool holdAnswer = false;  // keep the completion until complete() is called

    std::vector<AddRequest> added;
    std::vector<ReplaceRequest> replaced;
    Completion pending;

    bool isTeamSigned() const override { return teamSigned; }
    std::vector<SecretMetadata> secrets() const override { return stored; }
    void addSecret(AddRequest request, Completion done) override {
        added.push_back(std::move(request));
        finish(std::move(done));
    }
    void replaceSecret(ReplaceRequest request, Completion done) override {
        replaced.push_back(std::move(request));
        finish(std::move(done));
    }
    void complete(bool saved) {
        Completion done = std::move(pending);
        pending = nullptr;
        if (done) done(saved);
    }

private:
    void finish(Completion done) {
        if (holdAnswer) {
            pending = std::move(done);
        } else {
            done(answer);
        }
    }
};

inline SecretMetadata storedVariable(const std::string& name, SecretAccessPolicy policy = SecretAccessPolicy::global(),
                                     bool active = true) {
    SecretMetadata record;
    record.id = Uuid::random();
    record.name = name;
    record.accessPolicy = std::move(policy);
    record.isActive = active;
    return record;
}

// Runs the event loop until the condition holds; fails the test after a few seconds.
template <class Condition>
bool settle(Condition condition) {
    return QTest::qWaitFor(condition, 5000);
}

}  // namespace hushwarden::testing
