/*
 * Turns the words after the program name into one command, or throws at the first rule they break.
 * Sizes are measured over the whole line, then the first word picks the branch: help and version
 * stand alone, status and list take nothing more, add walks its options from left to right, and
 * update and delete share one reader for their reference. No state outlives a call, so the order
 * of the checks alone decides which error a line with several mistakes gets.
 */
#include "tools/hush-warden/ManagementCommandParser.h"

#include <algorithm>

#include "core/ipc/ManagementText.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

using Code = ManagementProtocolError::Code;

namespace {

bool isOption(const std::string& argument) { return argument.starts_with("--"); }

// An argument where none belongs: named when it looks like an option, so the user
// sees which one was not understood.
[[noreturn]] void refuseExtra(const std::string& argument) {
    // A plain word is left out of the error: add A --global s3cret ends in invalidCommand without
    // the word, while status --json names --json.
    if (isOption(argument)) throw ManagementProtocolError(Code::unknownOption, argument);
    throw ManagementProtocolError(Code::invalidCommand);
}

ManagementCLICommand parseAdd(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) throw ManagementProtocolError(Code::missingArgument, "NAME");
    const std::string& name = arguments[1];
    if (isOption(name) || !EnvironmentVariableName::isValid(name)) throw ManagementProtocolError(Code::invalidCommand);
    // The name is judged first, so add --global is an invalid command, not a missing scope. Past
    // this line there are at least three arguments, so the loop below runs at least once.
    if (arguments.size() == 2) throw ManagementProtocolError(Code::missingArgument, "--global or --folder PATH");

    bool global = false;
    std::vector<std::string> folders;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--global") {
            if (global) throw ManagementProtocolError(Code::duplicateOption, "--global");
            global = true;
            // A conflict is raised at the last argument, so a later mistake wins over it: add A
            // --global --folder /a --bogus reports --bogus as unknown, and the same line without
            // --bogus is a conflict.
            if (i + 1 == arguments.size()) {
                if (!folders.empty()) throw ManagementProtocolError(Code::conflictingOptions);
                return ManagementCLICommand(ManagementOperation::add(name, ManagementRequestedScope::global()));
            }
        } else if (argument == "--folder") {
            if (i + 1 == arguments.size() || isOption(arguments[i + 1])) {
                throw ManagementProtocolError(Code::missingArgument, "PATH");
            }
            // Steps over the path, so the next round starts at the option after it.
            const std::string& path = arguments[++i];
            // Refused here in the folder rules' own words; the protocol's refusal of such a
            // path is left for a peer that skipped them.
            ScopedDirectory::validateTypedPath(path);
            // A composed and a decomposed spelling of one name are one folder to the protocol.
            if (std::any_of(folders.begin(), folders.end(),
                            [&path](const std::string& folder) { return managementTextEqual(folder, path); })) {
                throw ManagementProtocolError(Code::duplicateOption, "--folder");
            }
            folders.push_back(path);
            if (i + 1 == arguments.size()) {
                if (global) throw ManagementProtocolError(Code::conflictingOptions);
                return ManagementCLICommand(
                    ManagementOperation::add(name, ManagementRequestedScope::exactFolders(std::move(folders))));
            }
        } else {
            refuseExtra(argument);
        }
    }
    // Unreachable: the last argument always returns or throws above.
    throw ManagementProtocolError(Code::invalidCommand);
}

ManagementRecordReference parseReference(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) throw ManagementProtocolError(Code::missingArgument, "RECORD_REFERENCE");
    // Extra words are refused before the reference is looked at: delete a/b --force names --force
    // and says nothing of a/b.
    if (arguments.size() > 2) refuseExtra(arguments[2]);
    if (isOption(arguments[1])) throw ManagementProtocolError(Code::unknownOption, arguments[1]);
    return ManagementRecordReference(arguments[1]);
}

}  // namespace

ManagementCLICommand ManagementCommandParser::parse(const std::vector<std::string>& arguments) {
    // Measured before anything is interpreted, so no argument is ever copied or
    // compared at an unbounded size.
    if (arguments.size() > maximumArgumentCount) throw ManagementProtocolError(Code::limitExceeded);
    for (const std::string& argument : arguments) {
        // Counts bytes, also in words no branch would read: help with a second word of 4097 bytes
        // exceeds the limit, with one of 4096 it is an invalid command.
        if (argument.size() > maximumArgumentBytes) throw ManagementProtocolError(Code::limitExceeded);
    }
    if (arguments.empty()) return ManagementCLICommand::help();

    const std::string& verb = arguments[0];
    const bool alone = arguments.size() == 1;
    if (verb == "help" || verb == "--help") {
        if (!alone) throw ManagementProtocolError(Code::invalidCommand);
        return ManagementCLICommand::help();
    }
    if (verb == "--version") {
        if (!alone) throw ManagementProtocolError(Code::invalidCommand);
        return ManagementCLICommand::version();
    }
    if (verb == "status" || verb == "list") {
        if (!alone) refuseExtra(arguments[1]);
        return ManagementCLICommand(verb == "status" ? ManagementOperation::status() : ManagementOperation::list());
    }
    if (verb == "add") return parseAdd(arguments);
    if (verb == "update") return ManagementCLICommand(ManagementOperation::update(parseReference(arguments)));
    if (verb == "delete") return ManagementCLICommand(ManagementOperation::remove(parseReference(arguments)));
    // An unknown verb is treated as an extra word: --verbose becomes unknownOption, Status and -h
    // become invalidCommand.
    refuseExtra(verb);
}

}  // namespace hushwarden
