/*
 * Checks that each report operation turns a connector record and its arguments into the right
 * connector manager call, returned status and debug text. A table of cases drives the main suite,
 * which runs each row against a successful answer, injected statuses, a null record and a record
 * without a connector. Further suites pin down the objects chosen for a current class, the role
 * mappings and edge cases such as empty lists and unknown roles. Expectations are compared with
 * the text lines, debug output and connector views that the fake platform records, so observations
 * must be cleared when one test makes several rounds.
 */
#include <cstdio>
#include <functional>

#include "tests/support/fixture.h"

namespace pdctest {
namespace {

using Lines = std::vector<std::string>;

// Fixed-supply PDOs count current in 10 mA steps in bits 0-9 and voltage in 50 mV steps in bits
// 10-19. 0x0001912C holds 300 and 100, so 3 A at 5 V; 0x0002D12C holds 300 and 180, so 3 A at 9 V.
const ULONG kTwoPdos[] = {0x0001912C, 0x0002D12C};

// One report operation called on a record, with what it must hand to the connector manager.
struct ReportCase {
    const char* Name;
    std::function<NTSTATUS(PCONNECTOR_RECORD)> Call;  // role operations give STATUS_SUCCESS
    // Also the name given to FailCall, so it must be the function that Call really reaches, or the
    // injected status has no effect.
    const char* Function;                              // the connector-manager function
    // Holds the line for a successful answer; the injected-status test appends " status=0x..." to
    // it.
    const char* Report;                                // the recorded report, on connector 0x100
    const char* SuccessText;                           // null: none
    const char* FailText;                              // null: none
};

// Adapts a role operation to the signature of Call. The returned STATUS_SUCCESS is a constant and
// says nothing about the operation, which is why the tests skip status checks for these rows.
NTSTATUS Role(std::function<void()> fn) {
    fn();
    return STATUS_SUCCESS;
}

// The table is built on the first call, so it is ready whenever the test framework asks for its
// size or names, and the returned references stay valid for the whole run.
const std::vector<ReportCase>& ReportCases() {
    // Some recorded values differ from the arguments. Both role rows pass role byte 1, but the
    // data role is recorded as 1 and the power role as 2, because each goes through its own
    // mapping. The implicit rows pass a current class and expect the object derived from it: class
    // 4 gives the request 0x1304B15E.
    static const std::vector<ReportCase> cases = {
        {"Attach", [](PCONNECTOR_RECORD r) { return TypeCAttachDetach(1, r, 0, 4, 0); }, "UcmConnectorTypeCAttach",
         "UcmConnectorTypeCAttach id=0x100 attach={16,0,4,0}", "TypeCAttachDetach, Success!\r\n",
         "TypeCAttachDetach, Fail!\r\n"},
        {"DetachIgnoresTheOtherArguments", [](PCONNECTOR_RECORD r) { return TypeCAttachDetach(0, r, 1, 4, 2); },
         "UcmConnectorTypeCDetach", "UcmConnectorTypeCDetach id=0x100", "TypeCAttachDetach, Success!\r\n",
         "TypeCAttachDetach, Fail!\r\n"},
        {"CurrentChanged", [](PCONNECTOR_RECORD r) { return TypeCCurrentChanged(r, 2); },
         "UcmConnectorTypeCCurrentAdChanged", "UcmConnectorTypeCCurrentAdChanged id=0x100 value=2",
         "TypeCCurrentChanged, Success!\r\n", "TypeCCurrentChanged, Fail!\r\n"},
        {"ChargeStateChanged", [](PCONNECTOR_RECORD r) { return TypeCChargeStateChanged(r, 2); },
         "UcmConnectorChargingStateChanged", "UcmConnectorChargingStateChanged id=0x100 value=2",
         "TypeCChargeStateChanged, Success!\r\n", "TypeCChargeStateChanged, Fail!\r\n"},
        {"ConnectionStateChanged", [](PCONNECTOR_RECORD r) { return TypeCConnectionStateChanged(r, 2, 0x13016864, 0); },
         "UcmConnectorPdConnectionStateChanged", "UcmConnectorPdConnectionStateChanged id=0x100 pd={16,2,0x13016864,0}",
         "TypeCConnectionStateChanged, Success!\r\n", "TypeCConnectionStateChanged, Fail!\r\n"},
        {"DataRoleChanged", [](PCONNECTOR_RECORD r) { return Role([r] { TypeCDataRoleChanged(r, 1, 1); }); },
         "UcmConnectorDataDirectionChanged", "UcmConnectorDataDirectionChanged id=0x100 success=1 role=1",
         "TypeCDataRoleChanged, Success!\r\n", nullptr},
        {"PowerRoleChanged", [](PCONNECTOR_RECORD r) { return Role([r] { TypeCPowerRoleChanged(r, 1, 1); }); },
         "UcmConnectorPowerDirectionChanged", "UcmConnectorPowerDirectionChanged id=0x100 success=1 role=2",
         "TypeCPowerRoleChanged, Success!\r\n", nullptr},
        {"PartnerSourceCap", [](PCONNECTOR_RECORD r) { return TypeCReportPartnerSourceCap(r, kTwoPdos, 2); },
         "UcmConnectorPdPartnerSourceCaps", "UcmConnectorPdPartnerSourceCaps id=0x100 pdos=[0x0001912C,0x0002D12C]",
         "TypeCReportPartnerSourceCap, Success!\r\n", "TypeCReportPartnerSourceCap, Fail!\r\n"},
        {"SourceCap", [](PCONNECTOR_RECORD r) { return TypeCReportSourceCap(r, kTwoPdos, 2); },
         "UcmConnectorPdSourceCaps", "UcmConnectorPdSourceCaps id=0x100 pdos=[0x0001912C,0x0002D12C]",
         "TypeCReportSourceCap, Success!\r\n", "TypeCReportSourceCap, Fail!\r\n"},
        {"ImplicitContract", [](PCONNECTOR_RECORD r) { return TypeCReportImplicitContract(r, 4); },
         "UcmConnectorPdConnectionStateChanged", "UcmConnectorPdConnectionStateChanged id=0x100 pd={16,3,0x1304B15E,2}",
         nullptr, nullptr},
        {"ImplicitPartnerSourceCap", [](PCONNECTOR_RECORD r) { return TypeCReportImplicitPartnerSourceCap(r, 2); },
         "UcmConnectorPdPartnerSourceCaps", "UcmConnectorPdPartnerSourceCaps id=0x100 pdos=[0x00019096]", nullptr,
         nullptr},
        {"ImplicitSourceCap", [](PCONNECTOR_RECORD r) { return TypeCReportImplicitSourceCap(r, 1); },
         "UcmConnectorPdSourceCaps", "UcmConnectorPdSourceCaps id=0x100 pdos=[0x0001905A]", nullptr, nullptr},
    };
    return cases;
}

// Role rows are recognised by having a success text but no failure text. The implicit rows have
// neither, so their status is still checked; a new row with just a success text would be treated
// as a role operation.
bool IsRoleCase(const ReportCase& c) { return c.FailText == nullptr && c.SuccessText != nullptr; }

// A null text becomes an empty list, so the same comparison also proves that nothing was printed.
Lines TextsOf(const char* text) { return text != nullptr ? Lines{text} : Lines{}; }

std::string HexStatus(NTSTATUS status) {
    // Eight digits and the terminator need 9 of the 12 bytes. STATUS_BUFFER_OVERFLOW, for example,
    // becomes "80000005".
    char text[12];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(status));
    return text;
}

// The parameter is a row number in ReportCases(), and Case() looks the row up.
class ReportTest : public DeviceTest, public ::testing::WithParamInterface<size_t> {
protected:
    const ReportCase& Case() const { return ReportCases()[GetParam()]; }
};

TEST_P(ReportTest, ReportsOnceWithItsArgumentsAndSuccessText) {
    const ReportCase& c = Case();

    EXPECT_EQ(c.Call(Record(0)), STATUS_SUCCESS);

    // Comparing the whole list also catches a duplicate or an extra report.
    EXPECT_EQ(ReportLines(), (Lines{c.Report}));
    // The text line shows just the connector id, so the handle is compared separately.
    EXPECT_EQ(platform::ucm::Reports()[0].Connector, Record(0)->UcmConnector);
    EXPECT_EQ(DebugTexts(), TextsOf(c.SuccessText));
}

// What the connector manager answers, and whether the operation takes it for a failure: every
// negative status does, a warning as much as an error; an informational one does not.
struct AnswerCase {
    NTSTATUS Status;
    bool Fails;
};

const AnswerCase kAnswers[] = {
    {STATUS_DEVICE_NOT_CONNECTED, true},  // error, 0xC000009D
    {STATUS_BUFFER_OVERFLOW, true},       // warning, 0x80000005
    {(NTSTATUS)0x40000000L, false},       // informational
};

TEST_P(ReportTest, ReportHandsBackTheAnswerWithTheTextOfItsSign) {
    const ReportCase& c = Case();
    for (const AnswerCase& answer : kAnswers) {
        SCOPED_TRACE("answer 0x" + HexStatus(answer.Status));
        // Without this, the second answer would be compared with the lines and texts of the first
        // round as well.
        ClearObservations();
        // FailCall is used here to inject an answer of either kind, including the informational
        // status that the operation must treat as success. It is set again for each round.
        platform::FailCall(c.Function, answer.Status);

        const NTSTATUS status = c.Call(Record(0));

        if (IsRoleCase(c)) {
            // The role reports drop the status and always say Success.
            EXPECT_EQ(DebugTexts(), TextsOf(c.SuccessText));
        } else {
            // The implicit rows also hand the status back, but with both texts null they are
            // expected to stay silent whatever the answer.
            EXPECT_EQ(status, answer.Status);
            EXPECT_EQ(DebugTexts(), TextsOf(answer.Fails ? c.FailText : c.SuccessText));
        }
        // A refused report has still reached the connector manager, so its line is recorded with
        // the status appended.
        EXPECT_EQ(ReportLines(), (Lines{std::string(c.Report) + " status=0x" + HexStatus(answer.Status)}));
    }
}

TEST_P(ReportTest, AbsentRecordReportsNothing) {
    const ReportCase& c = Case();

    const NTSTATUS status = c.Call(nullptr);

    // For role rows the status is the constant from Role, so the proof lies in the empty report
    // and text lists below.
    if (!IsRoleCase(c)) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_TRUE(DebugTexts().empty());
}

// A port whose connector could not be created has a record but nobody to tell: the report is
// refused like an absent record instead of reaching the connector manager with a null handle.
TEST_P(ReportTest, RecordWithoutConnectorReportsNothing) {
    const ReportCase& c = Case();
    // Works on a copy, so the fixture's own record keeps its connector; the null handle is the
    // sole difference from a usable record.
    CONNECTOR_RECORD orphan = *Record(0);
    orphan.UcmConnector = nullptr;

    const NTSTATUS status = c.Call(&orphan);

    if (!IsRoleCase(c)) {
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(ReportLines().empty());
    EXPECT_TRUE(DebugTexts().empty());
}

// The range excludes its end, so the indices run from 0 to size - 1 and a new row is picked up by
// each ReportTest case. Row names become test names and must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Reports, ReportTest, ::testing::Range<size_t>(0, ReportCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return ReportCases()[info.param].Name; });

// One current class with the source PDO and the request (RDO) expected for it.
struct ImplicitCase {
    UCHAR CurrentClass;
    ULONG Pdo;
    ULONG Rdo;
};

class ImplicitObjectTest : public DeviceTest, public ::testing::WithParamInterface<ImplicitCase> {};

TEST_P(ImplicitObjectTest, CurrentClassSelectsThe5VObjects) {
    const ImplicitCase& c = GetParam();
    // The two helpers are checked directly first; the reports below must then carry the same
    // values.
    EXPECT_EQ(ImplicitSourcePdo(c.CurrentClass), c.Pdo);
    EXPECT_EQ(ImplicitRdo(c.CurrentClass), c.Rdo);

    // Uses the second record, so the id 0x101 in the lines shows that reports go to the record's
    // own connector.
    PCONNECTOR_RECORD record = Record(1);
    EXPECT_EQ(TypeCReportImplicitSourceCap(record, c.CurrentClass), STATUS_SUCCESS);
    EXPECT_EQ(TypeCReportImplicitPartnerSourceCap(record, c.CurrentClass), STATUS_SUCCESS);
    EXPECT_EQ(TypeCReportImplicitContract(record, c.CurrentClass), STATUS_SUCCESS);

    // "0x", eight digits and the terminator take 11 of the 16 bytes.
    char pdo[16], rdo[16];
    std::snprintf(pdo, sizeof(pdo), "0x%08X", c.Pdo);
    std::snprintf(rdo, sizeof(rdo), "0x%08X", c.Rdo);
    // The expected lines follow the order of the three calls above: source, partner source,
    // contract.
    EXPECT_EQ(ReportLines(), (Lines{std::string("UcmConnectorPdSourceCaps id=0x101 pdos=[") + pdo + "]",
                                    std::string("UcmConnectorPdPartnerSourceCaps id=0x101 pdos=[") + pdo + "]",
                                    std::string("UcmConnectorPdConnectionStateChanged id=0x101 pd={16,3,") + rdo + ",2}"}));
    EXPECT_TRUE(DebugTexts().empty());

    const auto view = platform::ucm::View(0x0101);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->SourceCaps, (std::vector<ULONG>{c.Pdo}));
    EXPECT_EQ(view->PartnerSourceCaps, (std::vector<ULONG>{c.Pdo}));
    EXPECT_EQ(view->Rdo, c.Rdo);
}

// Classes 2 and 4 have objects of their own; 0, 1, 3, 5 and 0xFF share the default. The low ten
// bits of the PDOs are 90, 150 and 300, so 900 mA, 1.5 A and 3 A at 5 V. Each request repeats that
// current in bits 10-19: 0x130258C8 holds 150 there, matching 0x00019096.
INSTANTIATE_TEST_SUITE_P(Reports, ImplicitObjectTest,
                         ::testing::Values(ImplicitCase{0, 0x0001905A, 0x13016864}, ImplicitCase{1, 0x0001905A, 0x13016864},
                                           ImplicitCase{2, 0x00019096, 0x130258C8}, ImplicitCase{3, 0x0001905A, 0x13016864},
                                           ImplicitCase{4, 0x0001912C, 0x1304B15E}, ImplicitCase{5, 0x0001905A, 0x13016864},
                                           ImplicitCase{0xFF, 0x0001905A, 0x13016864}),
                         [](const ::testing::TestParamInfo<ImplicitCase>& info) {
                             // The class is promoted to an integer, so 0xFF yields the name
                             // Class255 rather than a raw character.
                             return "Class" + std::to_string(info.param.CurrentClass);
                         });

TEST(RoleMappingTest, DriverRoleBytesMapToConnectorManagerRoles) {
    EXPECT_EQ(ToUcmDataRole(1), ULONG(UcmTypeCDataRoleUfp));
    EXPECT_EQ(ToUcmDataRole(0), ULONG(UcmTypeCDataRoleDfp));
    EXPECT_EQ(ToUcmPowerRole(1), ULONG(UcmPowerRoleSource));
    EXPECT_EQ(ToUcmPowerRole(0), ULONG(UcmPowerRoleSink));
    // Bytes other than 0 and 1 map to 0, which is neither role, rather than falling back to one of
    // them.
    for (UCHAR other : {UCHAR(2), UCHAR(3), UCHAR(0x80), UCHAR(0xFF)}) {
        EXPECT_EQ(ToUcmDataRole(other), 0u) << int(other);
        EXPECT_EQ(ToUcmPowerRole(other), 0u) << int(other);
    }
}

class ReportEdgeTest : public DeviceTest {};

TEST_F(ReportEdgeTest, RoleReportsPassSuccessAndUnknownRolesThrough) {
    // The arguments after the record are the role and then the success flag, while the recorded
    // line shows success first. Data role 0 is recorded as role=2 with success=0; power role 7 is
    // unknown and is still reported, as role=0.
    TypeCDataRoleChanged(Record(0), 0, 0);
    TypeCPowerRoleChanged(Record(1), 7, 1);

    EXPECT_EQ(ReportLines(), (Lines{"UcmConnectorDataDirectionChanged id=0x100 success=0 role=2",
                                    "UcmConnectorPowerDirectionChanged id=0x101 success=1 role=0"}));
    // The text says Success even for the first call, whose success flag is 0.
    EXPECT_EQ(DebugTexts(), (Lines{"TypeCDataRoleChanged, Success!\r\n", "TypeCPowerRoleChanged, Success!\r\n"}));
}

TEST_F(ReportEdgeTest, EmptyCapabilityListsArePassedOn) {
    // The array is valid but the count is 0, so the count alone decides what is sent: an empty
    // list is reported rather than refused.
    EXPECT_EQ(TypeCReportSourceCap(Record(0), kTwoPdos, 0), STATUS_SUCCESS);
    EXPECT_EQ(TypeCReportPartnerSourceCap(Record(0), kTwoPdos, 0), STATUS_SUCCESS);

    EXPECT_EQ(ReportLines(), (Lines{"UcmConnectorPdSourceCaps id=0x100 pdos=[]",
                                    "UcmConnectorPdPartnerSourceCaps id=0x100 pdos=[]"}));
}

TEST_F(ReportEdgeTest, ConnectorManagerViewFollowsAttachAndDetach) {
    // The last two arguments end up as the current advertisement and the charging state, both 2
    // here.
    ASSERT_EQ(TypeCAttachDetach(1, Record(1), 0, 2, 2), STATUS_SUCCESS);
    auto view = platform::ucm::View(0x0101);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->Attached);
    EXPECT_EQ(view->CurrentAdvertisement, 2u);
    EXPECT_EQ(view->ChargingState, 2u);
    // The other connector must stay detached, which shows that the state is kept per connector.
    EXPECT_FALSE(platform::ucm::View(0x0100)->Attached);

    ASSERT_EQ(TypeCAttachDetach(0, Record(1), 0, 0, 0), STATUS_SUCCESS);
    // The view is fetched again, since the one above was taken before the detach.
    EXPECT_FALSE(platform::ucm::View(0x0101)->Attached);
}

// With a single record, port 0 is the one port that has a connector.
class SingleRecordReportTest : public DeviceTest {
protected:
    FixtureOptions Options() const override {
        FixtureOptions o;
        o.Records = 1;
        return o;
    }
};

// Chains lookup and report as a caller would: ports 1 and 2 find no record, and the null is
// refused with STATUS_INVALID_PARAMETER. The single line at the end belongs to port 0, so the
// refused calls left no trace and did not disturb the one that follows.
TEST_F(SingleRecordReportTest, SecondPortAndPortTwoHaveNobodyToTell) {
    EXPECT_EQ(TypeCAttachDetach(1, ConnectorFromPort(context_, 1), 0, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TypeCCurrentChanged(ConnectorFromPort(context_, 2), 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TypeCAttachDetach(1, ConnectorFromPort(context_, 0), 0, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(ReportLines(), (Lines{"UcmConnectorTypeCAttach id=0x100 attach={16,0,1,0}"}));
}

}  // namespace
}  // namespace pdctest
