// Registration of the OPC server in the file-based registry store: the start switches, the
// class entries refreshed at every start, the AppID and category entries, the activation file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "opc/bus/OPCBusProtocol.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "OpcTestSupport.h"
#include "TempDir.h"
#include "opc/uMessageDlg.h"
#include "opc/uRegister.h"

namespace tav::test {
namespace {

const std::string kProgID = "TAV847_OPCServer.DA2.1";
const std::string kDescription = "TAV.847 OPC Server DA2 ver.1";
// Registry key paths use backslashes, and the class and AppID keys share the one GUID.
const std::string kClass = "CLSID\\" + GuidToString(CLSID_OPCDataAccess20);
const std::string kApp = "AppID\\" + GuidToString(CLSID_OPCDataAccess20);
const std::string kCategory = "Component Categories\\" + GuidToString(CATID_OPCDAServer20);
// The implemented-category key sits under the class key, which keeps the class key alive when the
// class alone is unregistered.
const std::string kImplemented =
    kClass + "\\Implemented Categories\\" + GuidToString(CATID_OPCDAServer20);

// Only a whole switch name right after one '/' or '-' counts, in any case. A bare word, a lone
// dash, "--headless" and "-RegServerX" all leave User, and a matching switch anywhere among
// several arguments decides the mode.
TEST(StartSwitchTest, SwitchesAreMatchedAfterSlashOrDashInAnyCase) {
    struct Case {
        std::vector<std::string> args;
        sStartMode mode;
    };
    const Case cases[] = {
        {{}, sStartMode::User},
        {{"--headless"}, sStartMode::User},
        {{"RegServer"}, sStartMode::User},
        {{"-RegServer"}, sStartMode::RegServer},
        {{"/regserver"}, sStartMode::RegServer},
        {{"-UNREGSERVER"}, sStartMode::UnregServer},
        {{"/UnregServer"}, sStartMode::UnregServer},
        {{"-Embedding"}, sStartMode::Automation},
        {{"/automation"}, sStartMode::Automation},
        {{"--headless", "-embedding"}, sStartMode::Automation},
        {{"-"}, sStartMode::User},
        {{"-RegServerX"}, sStartMode::User},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseStartMode(c.args), c.mode) << ::testing::PrintToString(c.args);
    }
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own store under a fresh temporary folder, so no entries carry over
        // between tests.
        store = std::make_unique<FileRegistryStore>(dir.path() + "/Registry");
        reg.Store = store.get();
        reg.ProgID = kProgID;
        reg.Description = kDescription;
        reg.ExecutablePath = "/opt/tav847/bin/TAV847";
        reg.ActivationFolder = dir.path() + "/services";
        // The recording presenter takes the place of message boxes, so tests can count and read
        // their texts; TearDown removes it.
        SetMessageBoxPresenter(presenter);
    }
    void TearDown() override { SetMessageBoxPresenter(nullptr); }

    std::string Value(const std::string& key, const std::string& name = {}) {
        // An absent value reads as "<missing>", so a failure shows it apart from an empty value.
        return store->GetValue(key, name).value_or("<missing>");
    }
    std::string ActivationFile() {
        // The activation file is named after the bus name, for example
        // org.tav847.OPC.TAV847_OPCServer.DA2._1.service.
        return reg.ActivationFolder + "/" + dbus::BusNameForProgID(kProgID) + ".service";
    }

    TempDir dir;
    std::unique_ptr<FileRegistryStore> store;
    sRegistration reg;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

TEST_F(RegistrationTest, RegServerRunWritesEveryEntryAndEnds) {
    bool ok = false;
    // A RegServer start returns true, meaning the program ends after registering, and it reports
    // success through ok.
    EXPECT_TRUE(HandleStartRegistration(sStartMode::RegServer, reg, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Value(kClass), kDescription);
    EXPECT_EQ(Value(kClass + "\\LocalServer32"), "/opt/tav847/bin/TAV847");
    EXPECT_EQ(Value(kClass + "\\ProgID"), kProgID);
    EXPECT_EQ(Value(kClass + "\\Version"), "1.0");
    EXPECT_EQ(Value(kClass + "\\TypeLib"), GuidToString(LIBID_TAV847));
    EXPECT_EQ(Value(kClass, "AppID"), GuidToString(CLSID_OPCDataAccess20));
    // No ThreadingModel value is written under the class key.
    EXPECT_FALSE(store->GetValue(kClass, "ThreadingModel"));
    EXPECT_EQ(Value(kProgID), kDescription);
    EXPECT_EQ(Value(kProgID + "\\Clsid"), GuidToString(CLSID_OPCDataAccess20));
    EXPECT_TRUE(store->KeyExists(kProgID + "\\OPC"));
    // The OPC key exists, with an empty default value.
    EXPECT_EQ(Value(kProgID + "\\OPC"), "");
    EXPECT_EQ(Value(kApp), kDescription);
    EXPECT_EQ(Value(kApp, "RunAs"), "Interactive User");
    EXPECT_EQ(Value(kCategory, "409"), "OPC Daten Server V2.0");
    EXPECT_TRUE(store->KeyExists(kImplemented));
    // The activation file starts the executable with -Embedding, which ParseStartMode maps to
    // Automation.
    EXPECT_EQ(readFile(ActivationFile()),
              "[D-BUS Service]\nName=org.tav847.OPC.TAV847_OPCServer.DA2._1\n"
              "Exec=/opt/tav847/bin/TAV847 -Embedding\n");
    // A successful registration shows no message box.
    EXPECT_TRUE(presenter->Texts().empty());

    const auto servers = ListOPCServers(*store);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].ProgID, kProgID);
    EXPECT_EQ(servers[0].Description, kDescription);
}

TEST_F(RegistrationTest, UnregServerRunAfterRegistrationLeavesOnlyTheCategory) {
    HandleStartRegistration(sStartMode::RegServer, reg);
    bool ok = false;
    // UnregServer also ends the run and reports success.
    EXPECT_TRUE(HandleStartRegistration(sStartMode::UnregServer, reg, &ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(store->KeyExists(kClass));
    EXPECT_FALSE(store->KeyExists(kApp));
    EXPECT_FALSE(store->KeyExists(kProgID));
    EXPECT_FALSE(store->KeyExists("TypeLib\\" + GuidToString(LIBID_TAV847)));
    // The category key survives unregistration, while the class, AppID, ProgID and type library
    // entries are removed.
    EXPECT_EQ(Value(kCategory, "409"), "OPC Daten Server V2.0");
    EXPECT_FALSE(std::filesystem::exists(ActivationFile()));
    EXPECT_TRUE(ListOPCServers(*store).empty());
}

TEST_F(RegistrationTest, UserAndClientStartsRefreshClassEntriesButNotAppID) {
    for (sStartMode mode : {sStartMode::User, sStartMode::Automation}) {
        // Both trees are cleared before each start, so whatever the start writes is seen afresh.
        store->DeleteTree("CLSID");
        store->DeleteTree("AppID");
        // These starts return false, meaning the program keeps running after refreshing its
        // entries.
        EXPECT_FALSE(HandleStartRegistration(mode, reg));
        EXPECT_EQ(Value(kClass), kDescription);
        EXPECT_EQ(Value(kClass + "\\ProgID"), kProgID);
        EXPECT_EQ(Value(kClass + "\\Version"), "1.0");
        EXPECT_EQ(Value(kClass + "\\TypeLib"), GuidToString(LIBID_TAV847));
        // AppID stays absent: in these tests only RegServer and the first-start registration write
        // it.
        EXPECT_FALSE(store->GetValue(kClass, "AppID"));
        EXPECT_FALSE(store->KeyExists(kApp));
        EXPECT_TRUE(std::filesystem::exists(ActivationFile()));
    }
}

TEST_F(RegistrationTest, PathWithASpaceIsWrittenQuoted) {
    reg.ExecutablePath = "/opt/my programs/TAV847";
    UpdateRegistry(reg, true);
    // A path with a space is quoted both in LocalServer32 and in the Exec line.
    EXPECT_EQ(Value(kClass + "\\LocalServer32"), "\"/opt/my programs/TAV847\"");
    EXPECT_NE(readFile(ActivationFile()).find("Exec=\"/opt/my programs/TAV847\" -Embedding\n"),
              std::string::npos);
}

TEST_F(RegistrationTest, UpdateRegistryUnregisterKeepsClassKeyWhileAppIDRemains) {
    HandleStartRegistration(sStartMode::RegServer, reg);
    // Unregistering through UpdateRegistry alone removes the class's subentries and the ProgID.
    UpdateRegistry(reg, false);
    EXPECT_FALSE(store->KeyExists(kProgID));
    EXPECT_FALSE(store->KeyExists(kClass + "\\LocalServer32"));
    EXPECT_FALSE(store->KeyExists(kClass + "\\TypeLib"));
    // Implemented Categories keeps it: only the tree deletion removes what is left.
    EXPECT_TRUE(store->KeyExists(kClass));
    // UnRegisterOPCServer deletes the whole tree, which takes the class key with it.
    EXPECT_TRUE(UnRegisterOPCServer(reg));
    EXPECT_FALSE(store->KeyExists(kClass));
}

TEST_F(RegistrationTest, StoreErrorsShowTheBlockBoxesAndRegisterFails) {
    // A file where the store's root folder should be: every write fails.
    writeFile(dir.path() + "/Registry", "not a folder");
    // Every write fails at once, and UpdateRegistry reports this with two message boxes.
    UpdateRegistry(reg, true);
    const auto texts = presenter->Texts();
    ASSERT_EQ(texts.size(), 2u);
    // rfind at position 0 tests for a prefix, so each text must begin with its Reg1 or Reg2 tag.
    EXPECT_EQ(texts[0].rfind("Reg1 : ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1].rfind("Reg2 : ", 0), 0u) << texts[1];
    EXPECT_FALSE(RegisterOPCServer(reg));
    bool ok = true;
    // Even a failed RegServer run ends the program; ok carries the failure.
    EXPECT_TRUE(HandleStartRegistration(sStartMode::RegServer, reg, &ok));
    EXPECT_FALSE(ok);
}

TEST_F(RegistrationTest, FirstStartRegistersAppIDAndCategoryOnce) {
    // A user start on its own leaves the store without a listed server.
    EXPECT_FALSE(HandleStartRegistration(sStartMode::User, reg));
    EXPECT_TRUE(ListOPCServers(*store).empty());
    // The first-start registration writes the AppID entries, the category and an installer record
    // holding the given version, and returns true when it did so.
    EXPECT_TRUE(RegisterAtFirstStart(reg, "1.2.3"));
    EXPECT_EQ(Value(kClass, "AppID"), GuidToString(CLSID_OPCDataAccess20));
    EXPECT_EQ(Value(kApp, "RunAs"), "Interactive User");
    EXPECT_EQ(Value(kCategory, "409"), "OPC Daten Server V2.0");
    EXPECT_EQ(Value("Installer\\TAV847"), "1.2.3");
    const auto servers = ListOPCServers(*store);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].ProgID, kProgID);
    EXPECT_EQ(servers[0].Description, kDescription);
    // The next start finds the record and leaves the entries alone.
    store->DeleteTree(kApp);
    EXPECT_FALSE(RegisterAtFirstStart(reg, "1.2.3"));
    EXPECT_FALSE(store->KeyExists(kApp));
    EXPECT_TRUE(presenter->Texts().empty());
}

TEST_F(RegistrationTest, FirstStartRegistrationIsNotRepeatedAfterUnregServer) {
    HandleStartRegistration(sStartMode::User, reg);
    ASSERT_TRUE(RegisterAtFirstStart(reg, "1.2.3"));
    // UnregServer leaves the installer record in place, so a later first-start registration does
    // nothing and the server stays unlisted.
    EXPECT_TRUE(HandleStartRegistration(sStartMode::UnregServer, reg));
    EXPECT_FALSE(HandleStartRegistration(sStartMode::User, reg));
    EXPECT_FALSE(RegisterAtFirstStart(reg, "1.2.3"));
    EXPECT_TRUE(ListOPCServers(*store).empty());
    EXPECT_FALSE(store->KeyExists(kApp));
}

TEST_F(RegistrationTest, FirstStartRegistrationThatFailsIsTriedAtTheNextStart) {
    writeFile(dir.path() + "/Registry", "not a folder");
    // With the root blocked, the attempt fails and writes no record, so once the file is removed
    // the next attempt registers.
    EXPECT_FALSE(RegisterAtFirstStart(reg, "1.2.3"));
    std::filesystem::remove(dir.path() + "/Registry");
    EXPECT_TRUE(RegisterAtFirstStart(reg, "1.2.3"));
    EXPECT_TRUE(store->KeyExists(kImplemented));
}

TEST(FileRegistryStoreTest, KeysValuesAndDeletion) {
    TempDir dir;
    FileRegistryStore store(dir.path());
    // An empty name addresses the key's default value, and setting a name again replaces its
    // value.
    store.SetValue("A\\B", "", "default");
    store.SetValue("A\\B", "Name", "named");
    store.SetValue("A\\B", "Name", "replaced");
    store.CreateKey("A\\B\\C");
    EXPECT_EQ(store.GetValue("A\\B").value_or(""), "default");
    EXPECT_EQ(store.GetValue("A\\B", "Name").value_or(""), "replaced");
    EXPECT_FALSE(store.GetValue("A\\B", "Other"));
    EXPECT_EQ(store.SubKeys("A"), std::vector<std::string>{"B"});
    // A key with a subkey is not deleted and keeps its values, while deleting a missing key counts
    // as success.
    EXPECT_FALSE(store.DeleteKey("A\\B"));
    EXPECT_EQ(store.GetValue("A\\B", "Name").value_or(""), "replaced");
    EXPECT_TRUE(store.DeleteKey("A\\B\\C"));
    EXPECT_TRUE(store.DeleteKey("A\\B"));
    EXPECT_TRUE(store.DeleteKey("A\\Missing"));
    // Empty names, empty segments, dot segments, forward slashes and "=x" are each refused with
    // runtime_error.
    for (const std::string bad : {"", "A\\\\B", "..", "A\\..", "A/B", "=x"}) {
        EXPECT_THROW(store.CreateKey(bad), std::runtime_error) << bad;
    }
}

}  // namespace
}  // namespace tav::test
