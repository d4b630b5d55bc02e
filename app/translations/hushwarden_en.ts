<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>Notifications</name>
    <message numerus="yes">
        <source>A protected environment variable expires in %n days. Open Hushwarden to review it.</source>
        <translation>
            <numerusform>A protected environment variable expires in %n day. Open Hushwarden to review it.</numerusform>
            <numerusform>A protected environment variable expires in %n days. Open Hushwarden to review it.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TrayMenu</name>
    <message numerus="yes">
        <source>%n protected variables have expired</source>
        <translation>
            <numerusform>%n protected variable has expired</numerusform>
            <numerusform>%n protected variables have expired</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n protected variables expire within 7 days</source>
        <translation>
            <numerusform>%n protected variable expires within 7 days</numerusform>
            <numerusform>%n protected variables expire within 7 days</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 expires in %n days</source>
        <translation>
            <numerusform>%1 expires in %n day</numerusform>
            <numerusform>%1 expires in %n days</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>VariableList</name>
    <message numerus="yes">
        <source>%n exact folders</source>
        <translation>
            <numerusform>%n exact folder</numerusform>
            <numerusform>%n exact folders</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>VariablesPage</name>
    <message numerus="yes">
        <source>%n files</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Found %n variables in %1.</source>
        <translation>
            <numerusform>Found %n variable in %1.</numerusform>
            <numerusform>Found %n variables in %1.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n source files</source>
        <translation>
            <numerusform>%n source file</numerusform>
            <numerusform>%n source files</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Import %n variables and delete %1?</source>
        <translation>
            <numerusform>Import %n variable and delete %1?</numerusform>
            <numerusform>Import %n variables and delete %1?</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Expires in %n days</source>
        <translation>
            <numerusform>Expires in %n day</numerusform>
            <numerusform>Expires in %n days</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Delete %1 from all %n folders?</source>
        <translation>
            <numerusform>Delete %1 from %n folder?</numerusform>
            <numerusform>Delete %1 from all %n folders?</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>This removes the stored value and its access from all %n exact folders. It cannot be recovered from secure key storage.</source>
        <translation>
            <numerusform>This removes the stored value and its access from %n exact folder. It cannot be recovered from secure key storage.</numerusform>
            <numerusform>This removes the stored value and its access from all %n exact folders. It cannot be recovered from secure key storage.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n variables were added to this running preview. The source files and .env.warden were not changed.</source>
        <translation>
            <numerusform>%n variable was added to this running preview. The source files and .env.warden were not changed.</numerusform>
            <numerusform>%n variables were added to this running preview. The source files and .env.warden were not changed.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n variables are protected. The plaintext source files were deleted and .env.warden is ready.</source>
        <translation>
            <numerusform>%n variable is protected. The plaintext source files were deleted and .env.warden is ready.</numerusform>
            <numerusform>%n variables are protected. The plaintext source files were deleted and .env.warden is ready.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n protected variables were saved, but plaintext cleanup was not completed. %1</source>
        <translation>
            <numerusform>%n protected variable was saved, but plaintext cleanup was not completed. %1</numerusform>
            <numerusform>%n protected variables were saved, but plaintext cleanup was not completed. %1</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>hushwarden::AddSecretView</name>
    <message numerus="yes">
        <source>Maximum reached: a variable can use at most %n exact folders.</source>
        <translation>
            <numerusform>Maximum reached: a variable can use at most %n exact folder.</numerusform>
            <numerusform>Maximum reached: a variable can use at most %n exact folders.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Add up to %n exact folders.</source>
        <translation>
            <numerusform>Add up to %n exact folder.</numerusform>
            <numerusform>Add up to %n exact folders.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>hushwarden::FolderSetupPanel</name>
    <message numerus="yes">
        <source>%1 of %n selected folders are ready or can be set up now; %2 need review. The variable is already saved.</source>
        <translation>
            <numerusform>%1 of %n selected folder is ready or can be set up now; %2 needs review. The variable is already saved.</numerusform>
            <numerusform>%1 of %n selected folders are ready or can be set up now; %2 need review. The variable is already saved.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ready folders: %1 of %n. The variable remains saved; folders needing attention cannot request it yet. The protected value was not written to any folder.</source>
        <translation>
            <numerusform>Ready folders: %1 of %n. The variable remains saved; folders needing attention cannot request it yet. The protected value was not written to any folder.</numerusform>
            <numerusform>Ready folders: %1 of %n. The variable remains saved; folders needing attention cannot request it yet. The protected value was not written to any folder.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Set Up %n Folders</source>
        <translation>
            <numerusform>Set Up %n Folder</numerusform>
            <numerusform>Set Up %n Folders</numerusform>
        </translation>
    </message>
</context>
</TS>
