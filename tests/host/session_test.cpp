/*
 * Checks the login gate of a session with hand-made JSON, without plug-in or connection. admit()
 * looks at a request before it is forwarded: it decides whether the request may pass, names its
 * kind and writes the session's own user into args. settle() takes that kind with the plug-in's
 * reply and updates the state. A login or logout therefore takes effect when its reply is settled,
 * not when it is admitted.
 */
#include "session.h"

#include <gtest/gtest.h>

using nlohmann::json;
using webconfigd::request_kind;
using webconfigd::session;

namespace {
// The shape a successful login has to have: an integer sid and a string user, both under "data".
json login_reply(int sid, const std::string& user) {
    return json{{"data", {{"sid", sid}, {"user", user}}}};
}
}  // namespace

TEST(Session, RefusesEveryMethodButLoginBeforeLogin) {
    session s;
    // "Session.login" shows that the method name is compared case-sensitively. Logout is refused
    // as well, as there is no session to end.
    for (const char* method :
         {"subscribe", "unsubscribe", "configuration.get", "session.logout", "Session.login", ""}) {
        SCOPED_TRACE(method);
        json req = {{"method", method}, {"args", {{"user", {{"sid", 7}}}}}};
        // admit() may rewrite the request in place, so a copy is needed to show that it did not.
        const json before = req;
        const auto a = s.admit(req);
        EXPECT_FALSE(a.forward);
        EXPECT_EQ(a.reply, session::error_reply(session::kNotLoggedIn));
        EXPECT_EQ(req, before) << "a refused request is not touched";
    }
}

TEST(Session, LoginIsForwardedUnchanged) {
    session s;
    // The claimed user with sid 9 stays in place: before login the session has no identity of its
    // own to put there.
    json req = {{"method", "session.login"},
                {"args", {{"username", "admin"}, {"password", "pw"}, {"user", {{"sid", 9}}}}}};
    const json before = req;
    const auto a = s.admit(req);
    EXPECT_TRUE(a.forward);
    EXPECT_EQ(a.kind, request_kind::login);
    EXPECT_EQ(req, before);
}

TEST(Session, MalformedRequestsGoToThePluginUntouched) {
    session s;
    // The session is not logged in, yet these are forwarded: the malformed check comes before the
    // login check, and the plug-in gives the error answer.
    for (json req : {json::array({1, 2}), json("text"), json(nullptr), json{{"method", 5}},
                     json{{"args", {}}}}) {
        SCOPED_TRACE(req.dump());
        const json before = req;
        const auto a = s.admit(req);
        EXPECT_TRUE(a.forward);
        EXPECT_EQ(a.kind, request_kind::malformed);
        EXPECT_EQ(req, before);
    }
}

TEST(Session, SuccessfulLoginHoldsTheSessionAndOverwritesArgsUser) {
    session s;
    s.settle(request_kind::login, login_reply(42, "admin"));
    ASSERT_TRUE(s.authenticated());
    // The login reply's "user" becomes "name" in args.user.
    const json expected_user = {{"sid", 42}, {"name", "admin"}};
    struct cas {
        const char* name;
        json request;
    };
    // Missing args are created, args that are the number 3 are replaced by an object, and a
    // claimed user is overwritten whatever its type.
    const cas cases[] = {
        {"no args", {{"method", "subscribe"}, {"sub_id", 1}}},
        {"args not an object", {{"method", "subscribe"}, {"sub_id", 1}, {"args", 3}}},
        {"another user's sid",
         {{"method", "subscribe"},
          {"sub_id", 1},
          {"args", {{"user", {{"sid", 7}, {"name", "bob"}}}}}}},
        {"user not an object",
         {{"method", "configuration.get"}, {"args", {{"user", "x"}, {"path", "/a"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json req = c.request;
        const auto a = s.admit(req);
        ASSERT_TRUE(a.forward);
        EXPECT_EQ(req["args"]["user"], expected_user);
        EXPECT_EQ(req["method"], c.request["method"]);
        if (c.request.contains("args") && c.request["args"].is_object() &&
            c.request["args"].contains("path")) {
            EXPECT_EQ(req["args"]["path"], "/a") << "other members stay";
        }
    }
}

TEST(Session, FailedLoginChangesNothing) {
    // A login counts only with an integer sid, a string user and no "error" beside the data.
    // 4294967296 is 2^32; cut down to 32 bits it would become sid 0, so it has to be rejected by
    // range.
    for (const json& reply :
         {json(nullptr), json{{"error", {{"code", 401}, {"message", "no"}}}}, json{{"data", {}}},
          json{{"data", {{"sid", "1"}, {"user", "a"}}}}, json{{"data", {{"sid", 1}}}},
          json{{"data", {{"sid", 4294967296LL}, {"user", "a"}}}},
          json{{"data", {{"sid", 1}, {"user", "a"}}}, {"error", {}}}}) {
        SCOPED_TRACE(reply.dump());
        session s;
        const auto st = s.settle(request_kind::login, reply);
        EXPECT_FALSE(s.authenticated());
        EXPECT_FALSE(st.session_changed);
        // And an existing session survives a failed second login.
        s.settle(request_kind::login, login_reply(5, "a"));
        // The same bad reply must leave sid 5 in force, so a mistyped second login does not log
        // the client out.
        s.settle(request_kind::login, reply);
        EXPECT_TRUE(s.authenticated());
        EXPECT_EQ(s.sid(), 5);
    }
}

TEST(Session, LogoutIsForwardedWithOwnUserThenEndsTheSession) {
    session s;
    s.settle(request_kind::login, login_reply(3, "admin"));
    json req = {{"method", "session.logout"}};
    const auto a = s.admit(req);
    ASSERT_TRUE(a.forward);
    EXPECT_EQ(a.kind, request_kind::logout);
    // The request had no args; the session added them so that the plug-in knows whose session to
    // end.
    EXPECT_EQ(req["args"]["user"]["sid"], 3);
    // Even an error answer ends it.
    const auto st =
        s.settle(request_kind::logout, json{{"error", {{"code", 1}, {"message", "x"}}}});
    // The caller is told to drop the subscription, and the next request is refused as before a
    // first login.
    EXPECT_TRUE(st.end_subscription);
    EXPECT_FALSE(s.authenticated());
    json next = {{"method", "subscribe"}, {"sub_id", 1}};
    EXPECT_FALSE(s.admit(next).forward);
}

TEST(Session, LoginAsSomeoneElseEndsTheOldSubscription) {
    session s;
    // The first login has no earlier subscription to end, and logging in again as the same user
    // with sid 3 keeps it. Moving from "admin" with sid 3 to "bob" with sid 4 ends it, as its
    // events belonged to the old session.
    EXPECT_FALSE(s.settle(request_kind::login, login_reply(3, "admin")).end_subscription);
    EXPECT_FALSE(s.settle(request_kind::login, login_reply(3, "admin")).end_subscription);
    const auto st = s.settle(request_kind::login, login_reply(4, "bob"));
    EXPECT_TRUE(st.end_subscription);
    EXPECT_EQ(s.sid(), 4);
    EXPECT_EQ(s.user(), "bob");
}
