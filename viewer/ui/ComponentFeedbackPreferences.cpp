/*
 * Sends a feedback form to the configured endpoint and reports the result in a status label. Send
 * checks the endpoint, builds the request and runs it on a thread of its own, while a timer polls
 * the future from the message thread and shows the outcome. The future `pending` links the two: it
 * is valid from the start of a request until timerCallback collects its result, and a second Send
 * returns early during that time. The name and email are kept in the application's configuration,
 * which is saved as they are edited.
 */
#include "viewer/ui/ComponentFeedbackPreferences.h"

#include "viewer/ui/AppConfig.h"
#include "viewer/ui/IApplication.h"
#include "viewer/ui/JuceText.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/System/Process.h"

#include <algorithm>
#include <chrono>

namespace kesh {
namespace {

// A reply that starts with this counts as a failure whatever its HTTP status.
constexpr char const* kMailerError = "Mailer Error:";
// A reply longer than this is cut: it is only ever shown in one line and logged.
constexpr size_t kMaxReplyBytes = 64 * 1024;
constexpr int kMaxShownReplyCharacters = 200;

// The first line of a server's reply, short enough to show and to log.
juce::String OneLine(juce::String const& reply) {
    // Trimming the end also drops the carriage return of a "\r\n" line ending, so "Busy\r\nRetry"
    // gives "Busy".
    return reply.upToFirstOccurrenceOf("\n", false, false).trimEnd().substring(0, kMaxShownReplyCharacters);
}

// Feedback carries personal data: only over HTTPS, or plain HTTP to this machine itself.
bool IsAcceptableEndpoint(juce::URL const& url) {
    // Scheme and host are lowered first, so "HTTPS" passes too. The host must match in full, and
    // the IPv6 loopback address is accepted with or without brackets.
    juce::String const scheme = url.getScheme().toLowerCase();
    if (scheme == "https")
        return true;
    juce::String const host = url.getDomain().toLowerCase();
    return scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1");
}

// The last kMaxLogBytes of the log; false when it can't be read.
bool ReadLogTail(juce::File const& log, juce::MemoryBlock& tail) {
    juce::FileInputStream stream(log);
    if (!stream.openedOk())
        return false;
    int64_t const size = stream.getTotalLength();
    // A log shorter than the limit is read from its start; a longer one loses its beginning and
    // keeps the newest lines.
    int64_t const start = std::max<int64_t>(0, size - ComponentFeedbackPreferences::kMaxLogBytes);
    if (!stream.setPosition(start))
        return false;
    tail.setSize(static_cast<size_t>(size - start));
    // A short read counts as a failure, so a partly filled block is never uploaded.
    return stream.read(tail.getData(), static_cast<int>(tail.getSize())) == static_cast<int>(tail.getSize());
}

}  // namespace

ComponentFeedbackPreferences::ComponentFeedbackPreferences(IApplication& application)
    : app(application),
      nameRow("Name: ", String()),
      emailRow("Email:", String()),
      sendButton("Send"),
      logButton("View Log"),
      includeLog("Include Log") {
    AppConfig const& config = app.GetConfig();
    for (ComponentProperty* row : {&nameRow, &emailRow}) {
        row->labelWidthMode = 2;
        row->label.setJustificationType(juce::Justification::centredRight);
        // std::get throws if the row holds another kind of editor, so both rows must be text
        // properties.
        auto& editor = std::get<juce::TextEditor>(row->editor);
        StyleFlatTextEditor(editor);
        editor.setColour(juce::TextEditor::textColourId, juce::Colour(0xFFA3A3A3));
        editor.addListener(this);
        addAndMakeVisible(*row);
    }
    // The false suppresses the change notification. The listener is already attached, and filling
    // in the stored values would otherwise save the configuration again.
    GetNameEditor().setText(ToJuce(config.feedbackUserName), false);
    GetEmailEditor().setText(ToJuce(config.feedbackEmail), false);

    message.setMultiLine(true, true);
    message.setReturnKeyStartsNewLine(true);
    StyleFlatTextEditor(message);
    message.setTextToShowWhenEmpty("Enter your feedback here...", juce::Colour(0xFF575757));
    addAndMakeVisible(message);

    for (juce::TextButton* button : {&sendButton, &logButton}) {
        StyleFlatButton(*button);
        button->addListener(this);
        addAndMakeVisible(*button);
    }
    status.setJustificationType(juce::Justification::centred);
    addAndMakeVisible(status);
    includeLog.setToggleState(true, juce::dontSendNotification);
    includeLog.addListener(this);
    addAndMakeVisible(includeLog);
}

ComponentFeedbackPreferences::~ComponentFeedbackPreferences() {
    stopTimer();
    // Waiting on a future without a task is undefined, hence the check. Destruction blocks until a
    // running request has ended.
    if (pending.valid())
        pending.wait();
    GetNameEditor().removeListener(this);
    GetEmailEditor().removeListener(this);
}

// Each size is limited to the space left, so a small area shrinks parts to zero instead of giving
// negative sizes. At 600 by 400 the name row is 276 wide, the email row starts at 300, the status
// fills y 24 to 48, the message 48 to 368 and the buttons 376 to 400. At a width of 150 the send
// button keeps 100, the log button gets 42 and the check box none.
void ComponentFeedbackPreferences::resized() {
    int const width = getWidth();
    int const height = getHeight();
    int const half = width / 2;
    int const row = std::min(height, 24);
    nameRow.setBounds(0, 0, half - std::min(half, 24), row);
    emailRow.setBounds(half, 0, width - half, row);
    int const statusHeight = std::min(height - row, 24);
    status.setBounds(0, row, width, statusHeight);
    int const statusBottom = row + statusHeight;
    int const bottomHeight = std::min(height - statusBottom, 24);
    int const y = height - bottomHeight;
    int const send = std::min(width, 100);
    int const gap = std::min(width - send, 8);
    int const log = std::min(width - send - gap, 100);
    int const include = std::min(width - send - gap - log, 100);
    sendButton.setBounds(0, y, send, bottomHeight);
    logButton.setBounds(send + gap, y, log, bottomHeight);
    includeLog.setBounds(width - include, y, include, bottomHeight);
    message.setBounds(0, statusBottom, width, std::max(0, y - 8 - statusBottom));
}

// Runs on showing and on hiding, so an old result isn't there when the page is opened again.
void ComponentFeedbackPreferences::visibilityChanged() {
    status.setText(juce::String(), juce::dontSendNotification);
}

void ComponentFeedbackPreferences::textEditorTextChanged(juce::TextEditor& editor) {
    AppConfig& config = app.GetConfig();
    if (&editor == &GetNameEditor())
        config.feedbackUserName = FromJuce(editor.getText());
    else if (&editor == &GetEmailEditor())
        config.feedbackEmail = FromJuce(editor.getText());
    else
        return;
    // Reached only for the name and email, and on each edit, so there is no separate step to apply
    // them.
    config.Save();
}

// Clicks on the check box arrive here as well and need no handling, as Send reads its state.
void ComponentFeedbackPreferences::buttonClicked(juce::Button* button) {
    if (button == &sendButton)
        Send();
    else if (button == &logButton)
        Process::OpenFile(File::ToAbsolutePath(app.GetLogFile().GetPath()), String());
}

void ComponentFeedbackPreferences::ShowStatus(juce::String const& text, bool good) {
    status.setColour(juce::Label::textColourId,
                     good ? ThemeColour(&UITheme::goodColor) : ThemeColour(&UITheme::errorColor));
    status.setText(text, juce::dontSendNotification);
}

void ComponentFeedbackPreferences::Send() {
    if (pending.valid())
        return;
    String const& endpoint = app.GetConfig().feedbackEndpoint;
    if (endpoint.IsEmpty()) {
        ShowStatus("Feedback endpoint not configured.", false);
        return;
    }
    juce::URL url(ToJuce(endpoint));
    // Checked before any form data is added to the request.
    if (!IsAcceptableEndpoint(url)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Not sending feedback to '", endpoint,
                                 "', the endpoint must use HTTPS.");
        ShowStatus("Feedback endpoint must use HTTPS.", false);
        return;
    }
    // withParameter returns a new URL and leaves the old one as it was, so the result has to be
    // assigned.
    url = url.withParameter("name", GetNameEditor().getText())
              .withParameter("email", GetEmailEditor().getText())
              .withParameter("message", message.getText());
    if (includeLog.getToggleState()) {
        juce::File const log(ToJuce(File::ToAbsolutePath(app.GetLogFile().GetPath())));
        juce::MemoryBlock tail;
        // A log that can't be read doesn't stop the feedback; it goes out without the file and a
        // warning is logged.
        if (ReadLogTail(log, tail))
            url = url.withDataToUpload("logFile", log.getFileName(), tail, "text/plain");
        else
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Sending feedback without the log, '",
                                     FromJuce(log.getFullPathName()), "' can't be read.");
    }

    sendButton.setEnabled(false);
    // The task captures a copy of the URL and not the component, because components belong to the
    // message thread. Everything to be shown travels back in the Outcome.
    pending = std::async(std::launch::async, [url] {
        int statusCode = 0;
        // Puts the parameters in the request's body instead of its address. No redirects are
        // followed, so the form isn't passed on to an endpoint that IsAcceptableEndpoint hasn't
        // checked.
        auto const options = juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inPostData)
                                 .withConnectionTimeoutMs(kTimeoutMilliseconds)
                                 .withNumRedirectsToFollow(0)
                                 .withStatusCode(&statusCode);
        std::unique_ptr<juce::InputStream> stream = url.createInputStream(options);
        if (!stream) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed sending feedback, no connection (status ",
                                     statusCode, ").");
            return Outcome{"Failed sending feedback: the server could not be reached.", false};
        }
        // A server that trickles its reply is given up once the time is over.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMilliseconds);
        juce::MemoryOutputStream reply;
        char buffer[4096];
        // Size and time are checked between reads, so the reply can pass the size limit by less
        // than one buffer.
        while (!stream->isExhausted() && reply.getDataSize() < kMaxReplyBytes &&
               std::chrono::steady_clock::now() < deadline) {
            int const read = stream->read(buffer, sizeof(buffer));
            if (read <= 0)
                break;
            reply.write(buffer, static_cast<size_t>(read));
        }
        juce::String const text = reply.toUTF8();
        // Tested before the status, since a server can report a mail failure with a status of 200.
        if (text.startsWith(kMailerError)) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Feedback server reply: ",
                                     FromJuce(OneLine(text)));
            return Outcome{"Low level error occured, please send the log manually.", false};
        }
        if (statusCode < 200 || statusCode >= 300) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed sending feedback, the server answered ",
                                     statusCode, ".");
            return Outcome{"Failed sending feedback: the server answered " + juce::String(statusCode) + ".", false};
        }
        // Only an empty reply with a 2xx status means success. With any text, for instance "Quota
        // full", its first line is shown in the error colour.
        if (text.isEmpty())
            return Outcome{"Feedback was sent. Thank You!", true};
        return Outcome{OneLine(text), false};
    });
    startTimer(50);
}

void ComponentFeedbackPreferences::timerCallback() {
    // A wait of zero seconds only asks whether the task is done, so the user interface doesn't
    // block.
    if (!pending.valid() || pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    stopTimer();
    // Taking the result leaves `pending` invalid, which is what lets the next Send through.
    Outcome const outcome = pending.get();
    ShowStatus(outcome.text, outcome.succeeded);
    sendButton.setEnabled(true);
}

}  // namespace kesh
