/*
 * Drives the feedback page as a user would and checks the status text it shows, what it saves and
 * what it posts. The fixture writes a short log and shows the page; a test then points the
 * configured endpoint at an HTTP server running in the same process and sends through the page's
 * own button. The server's handler runs on another thread and records the post under a mutex,
 * which the posting tests take to read it or to change the answer.
 */
#include "viewer/ui/ComponentFeedbackPreferences.h"

#include "viewer/ui/tests/RecordingOpener.h"
#include "viewer/ui/tests/TestApplication.h"

#include "kesh-core/tests/LogCapture.h"

#include "tests/support/GuiTest.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// A feedback endpoint on the loop-back interface that keeps what it was sent and answers
// with the status and body the test sets.
class FeedbackServer {
public:
    FeedbackServer() {
        server.Post("/feedback", [this](httplib::Request const& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ++posts;
            // Emptied for each post, so a field the page leaves out can't pass with the value of
            // the post before.
            fields.clear();
            for (char const* field : {"name", "email", "message"}) {
                // Takes a field from a multipart part or from an ordinary form parameter; one sent
                // in neither way gets no entry.
                if (request.has_file(field))
                    fields[field] = request.get_file_value(field).content;
                else if (request.has_param(field))
                    fields[field] = request.get_param_value(field);
            }
            // Without a log part, log and logType keep what an earlier post brought, so hasLog is
            // the one to ask first.
            hasLog = request.has_file("logFile");
            if (hasLog) {
                log = request.get_file_value("logFile").content;
                logType = request.get_file_value("logFile").content_type;
            }
            response.status = status;
            response.set_content(reply, "text/plain");
        });
        // Binding picks a free port and comes before the thread starts, so the port is known by
        // the time Endpoint() is called.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Listening blocks its thread until stop(); waiting here keeps a short test from stopping
        // a server that does not run yet.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedbackServer() {
        // The join returns only once stop() has ended the listening, and it must come before the
        // members the handler uses are destroyed.
        server.stop();
        thread.join();
    }
    String Endpoint() const { return String("http://127.0.0.1:" + std::to_string(port) + "/feedback"); }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    int posts = 0;
    std::map<std::string, std::string> fields;
    bool hasLog = false;
    std::string log;
    std::string logType;
    // The defaults, 200 with an empty body, are what the page takes for success.
    int status = 200;
    std::string reply;
};

class FeedbackPageTest : public ::testing::Test {
protected:
    FeedbackPageTest() {
        // 18 is the length of the two lines, 9 bytes each with the line break.
        EXPECT_TRUE(app.GetLogFile().ReplaceContents("line one\nline two\n", 18));
        page.setBounds(0, 0, 376, 290);
        page.setVisible(true);
    }

    std::string SendAndWait() {
        // Cleared first, or the text of an earlier send would end the wait at once.
        page.GetStatusLabel().setText(juce::String(), juce::dontSendNotification);
        page.GetSendButton().triggerClick();
        // The click is delivered through the message loop, so "not sending" alone would already
        // hold before the send begins; the text must have appeared too.
        EXPECT_TRUE(test::PumpUntil([&] { return !page.GetStatusLabel().getText().isEmpty() && !page.IsSending(); },
                                    std::chrono::seconds(20)));
        return page.GetStatusLabel().getText().toStdString();
    }

    // Declared before the page, which refers to it, and so destroyed after it.
    test::TestApplication app;
    ComponentFeedbackPreferences page{app};
};

// "View Log" hands the log to the desktop's opener, as Help > Documentation hands its page.
TEST_F(FeedbackPageTest, ViewLogOpensTheLogWithTheDesktopsOpener) {
    test::RecordingOpener const opener(app.folder);
    page.GetLogButton().triggerClick();
    EXPECT_EQ(opener.WaitForArguments(), (std::vector<std::string>{"1", app.GetLogFile().GetPath().GetStdString()}));
}

TEST_F(FeedbackPageTest, EachKeystrokeOfTheNameIsSaved) {
    std::string typed;
    for (char const* key : {"A", "d", "a"}) {
        typed += key;
        page.GetNameEditor().insertTextAtCaret(key);
        // Waits for the file after each key, with the closing quote in the search: after "A" and
        // "d" it must hold exactly "Ad", so saving only the finished name would fail.
        ASSERT_TRUE(test::PumpUntil([&] {
            return app.config.file.ReadAsString().value_or(String()).GetStdString().find("feedbackUserName=\"" + typed +
                                                                                        "\"") != std::string::npos;
        }));
    }
    page.GetEmailEditor().insertTextAtCaret("ada@example.org");
    ASSERT_TRUE(test::PumpUntil([&] { return app.config.feedbackEmail == String("ada@example.org"); }));

    // A page built later starts from the saved values.
    ComponentFeedbackPreferences again(app);
    EXPECT_EQ(again.GetNameEditor().getText(), "Ada");
    EXPECT_EQ(again.GetEmailEditor().getText(), "ada@example.org");
}

TEST_F(FeedbackPageTest, WithoutAnEndpointOrWithAnUnsafeOneNothingIsPosted) {
    FeedbackServer server;
    EXPECT_EQ(SendAndWait(), "Feedback endpoint not configured.");
    // Plain HTTP to another host is refused, while the loop-back endpoints of the other tests,
    // plain HTTP too, are accepted.
    app.config.feedbackEndpoint = "http://192.0.2.1/feedback";
    EXPECT_EQ(SendAndWait(), "Feedback endpoint must use HTTPS.");
    EXPECT_EQ(server.posts, 0);
    // Only written when set.
    app.config.feedbackEndpoint = String();
    // Asserted because a file that can't be read counts as empty text below and would pass the
    // search.
    ASSERT_TRUE(app.config.Save());
    EXPECT_EQ(app.config.file.ReadAsString().value_or(String()).GetStdString().find("feedbackEndpoint"),
              std::string::npos);
}

TEST_F(FeedbackPageTest, PostsTheFormAndTellsTheOutcome) {
    FeedbackServer server;
    app.config.feedbackEndpoint = server.Endpoint();
    // With false the editors send no change message, so the posted values don't depend on the
    // saving at each keystroke.
    page.GetNameEditor().setText("Ada", false);
    page.GetEmailEditor().setText("ada@example.org", false);
    page.GetMessageEditor().setText("The timeline\nflickers.", false);

    EXPECT_EQ(SendAndWait(), "Feedback was sent. Thank You!");
    {
        // Held in a block of its own: the handler needs the mutex to answer the next send.
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.posts, 1);
        EXPECT_EQ(server.fields["name"], "Ada");
        EXPECT_EQ(server.fields["email"], "ada@example.org");
        EXPECT_EQ(server.fields["message"], "The timeline\nflickers.");
        EXPECT_TRUE(server.hasLog);
        EXPECT_EQ(server.log, "line one\nline two\n");
        EXPECT_EQ(server.logType, "text/plain");
    }

    // Switching pages (the page hidden and shown) clears the status.
    page.setVisible(false);
    EXPECT_TRUE(page.GetStatusLabel().getText().isEmpty());
    page.setVisible(true);

    page.GetIncludeLogToggle().setToggleState(false, juce::dontSendNotification);
    EXPECT_EQ(SendAndWait(), "Feedback was sent. Thank You!");
    {
        std::lock_guard lock(server.mutex);
        EXPECT_EQ(server.posts, 2);
        EXPECT_FALSE(server.hasLog);
        // The handler emptied the fields before this post, so these values show that neither
        // sending nor switching pages cleared the editors.
        EXPECT_EQ(server.fields["name"], "Ada");
        EXPECT_EQ(server.fields["message"], "The timeline\nflickers.");
    }

    struct Case {
        int status;
        char const* reply;
        char const* shown;
        char const* logged;  // a line that contains it, or null
    };
    // Status 200 is not enough for success, as the body counts too: a mailer error is logged and
    // shown as a general message, another text is shown as it is, and a 500 is reported by its
    // number.
    Case const cases[] = {
        {200, "Mailer Error: SMTP connect() failed.", "Low level error occured, please send the log manually.",
         "Mailer Error: SMTP connect() failed."},
        {200, "Unknown address", "Unknown address", nullptr},
        {500, "", "Failed sending feedback: the server answered 500.", "the server answered 500"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.reply);
        {
            std::lock_guard lock(server.mutex);
            server.status = c.status;
            server.reply = c.reply;
        }
        // A new capture for each case, so a line logged in an earlier one can't match.
        test::LogCapture log;
        page.setVisible(false);
        page.setVisible(true);
        EXPECT_EQ(SendAndWait(), c.shown);
        if (c.logged) {
            EXPECT_TRUE(std::any_of(log.texts.begin(), log.texts.end(), [&](std::string const& line) {
                return line.find(c.logged) != std::string::npos;
            }));
        }
    }
}

TEST_F(FeedbackPageTest, ARefusedConnectionFailsAndALongLogIsCutToItsEnd) {
    uint16_t closedPort = 0;
    {
        // Lives just long enough to get a port; once it is destroyed nothing listens there, and
        // the connection is refused.
        FeedbackServer gone;
        closedPort = static_cast<uint16_t>(gone.port);
    }
    app.config.feedbackEndpoint = String("http://127.0.0.1:" + std::to_string(closedPort) + "/feedback");
    EXPECT_EQ(SendAndWait(), "Failed sending feedback: the server could not be reached.");

    FeedbackServer server;
    app.config.feedbackEndpoint = server.Endpoint();
    // 1000 bytes over the limit, with "first" in the part to be dropped. The size alone would also
    // fit a log cut at its end; the closing "last" tells the two apart.
    std::string big(ComponentFeedbackPreferences::kMaxLogBytes + 1000, 'x');
    big.replace(0, 5, "first");
    big.replace(big.size() - 4, 4, "last");
    ASSERT_TRUE(app.GetLogFile().ReplaceContents(big.data(), big.size()));
    page.setVisible(false);
    page.setVisible(true);
    EXPECT_EQ(SendAndWait(), "Feedback was sent. Thank You!");
    // Declared after the server, so the mutex is released before the server's destructor waits for
    // its thread.
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.log.size(), static_cast<size_t>(ComponentFeedbackPreferences::kMaxLogBytes));
    EXPECT_TRUE(server.log.ends_with("last"));
}

}  // namespace
}  // namespace kesh
