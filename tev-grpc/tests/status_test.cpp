/*
 * Pins the exact text a Status prints, from a table of cases run through to_string(), then checks
 * code_description and code_from_int directly.
 */
#include <gtest/gtest.h>

#include "tev_grpc/status.hpp"

namespace tev_grpc {
namespace {

TEST(StatusText, DisplayForms) {
    struct Case {
        Status status;
        std::string text;
    };
    // The detail and the flag appear only in the source part of the text; the code prints as
    // Unknown and the message as a plain "transport error".
    Status transport = Status::transport_error("connection refused", true);
    std::vector<Case> cases = {
        {Status(Code::Internal, "Missing response message."),
         "code: 'Internal error', message: \"Missing response message.\""},
        {Status(Code::NotFound, ""), "code: 'Some requested entity was not found'"},
        {Status(Code::Unknown, "say \"hi\"\\ \n\t\x01"),
         "code: 'Unknown error', message: \"say \\\"hi\\\"\\\\ \\n\\t\\u{1}\""},
        {Status(Code::Unauthenticated, "ä"),
         "code: 'The request does not have valid authentication credentials', message: \"ä\""},
        {transport,
         "code: 'Unknown error', message: \"transport error\", source: TransportFailure { detail: \"connection "
         "refused\", request_not_sent: true }"},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so one mismatch does not hide the later cases.
        EXPECT_EQ(c.status.to_string(), c.text);
    }
}

TEST(StatusText, EveryCodeHasItsDescription) {
    EXPECT_EQ(code_description(Code::Ok), "The operation completed successfully");
    EXPECT_EQ(code_description(Code::OutOfRange), "Operation was attempted past the valid range");
    EXPECT_EQ(code_description(Code::ResourceExhausted), "Some resource has been exhausted");
    EXPECT_EQ(code_description(Code::FailedPrecondition),
              "The system is not in a state required for the operation's execution");
    // 16 is the highest gRPC code, so 17 and -1 lie just outside the range on either side and fall
    // back to Unknown.
    EXPECT_EQ(code_from_int(17), Code::Unknown);
    EXPECT_EQ(code_from_int(-1), Code::Unknown);
    EXPECT_EQ(code_from_int(16), Code::Unauthenticated);
}

} // namespace
} // namespace tev_grpc
