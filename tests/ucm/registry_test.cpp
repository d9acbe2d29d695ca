#include "tests/support/fixture.h"

namespace pdctest {
namespace {

// Relies on the default fixture options, which leave two records with their connectors already
// created.
class RegistryTest : public DeviceTest {};

TEST_F(RegistryTest, RecordsComeBackInCreationOrder) {
    PCONNECTOR_RECORD first = ConnectorFromPort(context_, 0);
    PCONNECTOR_RECORD second = ConnectorFromPort(context_, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Index is one-based while ports are zero-based, so port 0 finds Index 1 and port 1 finds
    // Index 2.
    EXPECT_EQ(first->Index, 1u);
    EXPECT_EQ(second->Index, 2u);
    EXPECT_EQ(first->ConnectorId, 0x0100u);
    EXPECT_EQ(second->ConnectorId, 0x0101u);
    EXPECT_EQ(first->Device, device_);
    EXPECT_EQ(second->Device, device_);
    EXPECT_EQ(ConnectorFromPort(context_, 2), nullptr);
    // The largest ULONG is where port + 1 would wrap to 0, so the lookup has to reject it as
    // firmly as port 2.
    EXPECT_EQ(ConnectorFromPort(context_, 0xFFFFFFFF), nullptr);
}

TEST_F(RegistryTest, EachRecordGetsItsConfiguredConnector) {
    const std::vector<platform::ucm::ConnectorInfo> connectors = platform::ucm::Connectors();
    // Fatal on purpose: the loop indexes this vector by port, which also relies on connectors
    // being listed in creation order.
    ASSERT_EQ(connectors.size(), 2u);
    for (ULONG port = 0; port < 2; ++port) {
        PCONNECTOR_RECORD record = ConnectorFromPort(context_, port);
        const platform::ucm::ConnectorInfo& info = connectors[port];
        SCOPED_TRACE(port);
        EXPECT_EQ(info.Handle, record->UcmConnector);
        EXPECT_EQ(info.Device, device_);
        EXPECT_EQ(info.ConnectorId, record->ConnectorId);

        // Sizes are literals rather than sizeof, so a change in a structure's layout shows up here
        // instead of passing unnoticed.
        EXPECT_EQ(info.Config.Size, 32u);
        EXPECT_EQ(info.Config.ConnectorId, record->ConnectorId);
        EXPECT_EQ(info.TypeC.Size, 32u);
        EXPECT_EQ(info.TypeC.IsSupported, TRUE);
        EXPECT_EQ(info.TypeC.SupportedOperatingModes, 4u);
        EXPECT_EQ(info.TypeC.SupportedPowerSourcingCapabilities, 7u);
        EXPECT_EQ(info.TypeC.AudioAccessoryCapable, FALSE);
        EXPECT_EQ(info.TypeC.EvtSetDataRole, &EvtConnectorSetDataRole);
        EXPECT_EQ(info.Pd.Size, 24u);
        EXPECT_EQ(info.Pd.IsSupported, TRUE);
        EXPECT_EQ(info.Pd.SupportedPowerRoles, 3u);
        EXPECT_EQ(info.Pd.EvtSetPowerRole, &EvtConnectorSetPowerRole);

        // The connector's context leads back to exactly this record.
        PCONNECTOR_CONTEXT connectorContext = WdfObjectGetTypedContext(record->UcmConnector, CONNECTOR_CONTEXT);
        ASSERT_NE(connectorContext, nullptr);
        EXPECT_EQ(connectorContext->Record, record);
        EXPECT_EQ(connectorContext->Record->ConnectorId, info.ConnectorId);
    }
}

// Starts without records, so each test decides how many exist and what ConnectorCount claims.
class EmptyRegistryTest : public DeviceTest {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Records = 0;
        return o;
    }

    // Creates a record in the device's context and then stamps the id on it, since creation does
    // not take one. Returns null when creation fails, which the failure tests depend on.
    PCONNECTOR_RECORD AddRecord(ULONGLONG id) {
        PCONNECTOR_RECORD record = nullptr;
        platform::RunAsDevice(device_, [&] { record = ConnectorRecordCreate(context_); });
        if (record != nullptr) record->ConnectorId = id;
        return record;
    }
    // The status starts as a failure, so a callback that never ran cannot pass for a successful
    // initialisation.
    NTSTATUS Initialize() {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        platform::RunAsDevice(device_, [&] { status = ConnectorsInitialize(context_); });
        return status;
    }
};

TEST_F(EmptyRegistryTest, NoRecordsNoConnectors) {
    EXPECT_EQ(ConnectorFromPort(context_, 0), nullptr);
    EXPECT_EQ(Initialize(), STATUS_SUCCESS);
    EXPECT_TRUE(platform::ucm::Connectors().empty());
}

TEST_F(EmptyRegistryTest, SingleRecordHasNoSecondPort) {
    PCONNECTOR_RECORD record = AddRecord(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(ConnectorFromPort(context_, 0), record);
    EXPECT_EQ(ConnectorFromPort(context_, 1), nullptr);
    EXPECT_EQ(record->Index, 1u);
}

// The count is compared before anything is created. With two records, 0 and 1 are too low and 3 is
// too high; each gives the protocol error, and even the first record stays without a connector.
TEST_F(EmptyRegistryTest, CountMismatchCreatesNothing) {
    ASSERT_NE(AddRecord(0x0100), nullptr);
    ASSERT_NE(AddRecord(0x0101), nullptr);
    for (UCHAR count : {UCHAR(0), UCHAR(1), UCHAR(3)}) {
        context_->ConnectorCount = count;
        EXPECT_EQ(Initialize(), STATUS_DEVICE_PROTOCOL_ERROR) << int(count);
    }
    EXPECT_TRUE(platform::ucm::Connectors().empty());
    EXPECT_EQ(ConnectorFromPort(context_, 0)->UcmConnector, nullptr);
}

TEST_F(EmptyRegistryTest, RecordWithConnectorIsSkipped) {
    PCONNECTOR_RECORD first = AddRecord(0x0100);
    context_->ConnectorCount = 1;
    ASSERT_EQ(Initialize(), STATUS_SUCCESS);
    UCMCONNECTOR existing = first->UcmConnector;
    ASSERT_NE(existing, nullptr);

    PCONNECTOR_RECORD second = AddRecord(0x0101);
    context_->ConnectorCount = 2;
    EXPECT_EQ(Initialize(), STATUS_SUCCESS);

    EXPECT_EQ(first->UcmConnector, existing);
    ASSERT_NE(second->UcmConnector, nullptr);
    const auto connectors = platform::ucm::Connectors();
    ASSERT_EQ(connectors.size(), 2u);
    EXPECT_EQ(connectors[0].ConnectorId, 0x0100u);
    EXPECT_EQ(connectors[1].ConnectorId, 0x0101u);
    EXPECT_EQ((WdfObjectGetTypedContext(second->UcmConnector, CONNECTOR_CONTEXT))->Record, second);
}

TEST_F(EmptyRegistryTest, ConnectorCreateFailureStopsAndKeepsEarlierConnectors) {
    PCONNECTOR_RECORD first = AddRecord(0x0100);
    PCONNECTOR_RECORD second = AddRecord(0x0101);
    context_->ConnectorCount = 2;
    // With these last two arguments the first create call goes through and the second fails.
    platform::FailCall("UcmConnectorCreate", STATUS_INSUFFICIENT_RESOURCES, 1, 1);

    EXPECT_EQ(Initialize(), STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_NE(first->UcmConnector, nullptr);
    EXPECT_EQ(second->UcmConnector, nullptr);
    ASSERT_EQ(platform::ucm::Connectors().size(), 1u);
    EXPECT_EQ(platform::ucm::Connectors()[0].ConnectorId, 0x0100u);
}

// The injected failure hits a single call, so an initialisation that carried on after it would
// create a connector for the second record and the list would not be empty.
TEST_F(EmptyRegistryTest, FirstConnectorCreateFailureCreatesNone) {
    AddRecord(0x0100);
    AddRecord(0x0101);
    context_->ConnectorCount = 2;
    platform::FailCall("UcmConnectorCreate", STATUS_UNSUCCESSFUL);

    EXPECT_EQ(Initialize(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(platform::ucm::Connectors().empty());
}

// Name becomes part of the test name, so it must be unique and alphanumeric. Operation is the
// framework call that is made to fail.
struct CreateFailureCase {
    const char* Name;
    const char* Operation;
};

class RecordCreateFailureTest : public EmptyRegistryTest, public ::testing::WithParamInterface<CreateFailureCase> {};

TEST_P(RecordCreateFailureTest, ReturnsNullAndLeavesNothingBehind) {
    // The baseline is taken before the failure. In the CollectionAdd case the memory object
    // already exists when the add fails, so the count returns to the baseline only if creation
    // deletes it again.
    const size_t objectsBefore = platform::LiveObjectCount();
    platform::FailCall(GetParam().Operation, STATUS_INSUFFICIENT_RESOURCES);

    EXPECT_EQ(AddRecord(0x0100), nullptr);

    EXPECT_EQ(WdfCollectionGetCount(context_->Connectors), 0u);
    EXPECT_EQ(platform::LiveObjectCount(), objectsBefore);
    // The next one is made as usual.
    PCONNECTOR_RECORD record = AddRecord(0x0100);
    ASSERT_NE(record, nullptr);
    // A failed attempt must not use up a number: the next record is still Index 1.
    EXPECT_EQ(record->Index, 1u);
}

INSTANTIATE_TEST_SUITE_P(Registry, RecordCreateFailureTest,
                         ::testing::Values(CreateFailureCase{"Memory", "WdfMemoryCreate"},
                                           CreateFailureCase{"CollectionAdd", "WdfCollectionAdd"}),
                         [](const ::testing::TestParamInfo<CreateFailureCase>& info) { return info.param.Name; });

TEST_F(EmptyRegistryTest, RecordIsAZeroed32ByteMemoryObjectOfTheCollection) {
    PCONNECTOR_RECORD record = AddRecord(0);
    ASSERT_NE(record, nullptr);
    // The collection holds the memory object's handle, while the record pointer is that object's
    // buffer. WdfMemoryGetBuffer leads from one to the other and also reports the size.
    WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(WdfCollectionGetItem(context_->Connectors, 0));
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), record);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(record->ConnectorId, 0u);
    EXPECT_EQ(record->UcmConnector, nullptr);

    // Deleting the collection takes the records with it.
    const size_t before = platform::LiveObjectCount();
    WdfObjectDelete(reinterpret_cast<WDFOBJECT>(context_->Connectors));
    // Clears the stale handle; the lookup below then meets a null collection and must answer null.
    context_->Connectors = nullptr;
    // Two objects go: the collection itself and the memory object of its single record.
    EXPECT_EQ(platform::LiveObjectCount(), before - 2);
    EXPECT_EQ(ConnectorFromPort(context_, 0), nullptr);
}

}  // namespace
}  // namespace pdctest
