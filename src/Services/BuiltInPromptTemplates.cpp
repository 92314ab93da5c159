// The built-in prompt templates, in the order the picker lists them.
#include "Services/PromptLibrary.h"

namespace {

struct Row {
    const char* category;
    const char* name;
    const char* text;
};

#define FENCED(instruction) instruction "\n\n```\n{{input}}\n```"

constexpr Row kRows[] = {
    {"Writing", "Improve writing",
     "Improve the clarity, flow and word choice of this text while keeping its meaning and "
     "voice:\n\n{{input}}"},
    {"Writing", "Fix grammar",
     "Fix the grammar, spelling and punctuation of this text without changing its meaning:\n\n{{input}}"},
    {"Writing", "Make it shorter",
     "Shorten this text to about half its length, keeping every essential point:\n\n{{input}}"},
    {"Writing", "Make it longer",
     "Expand this text with more detail, examples and explanation while keeping its tone:\n\n{{input}}"},
    {"Writing", "Change tone", "Rewrite this text in a {{tone}} tone:\n\n{{input}}"},
    {"Writing", "Draft an email",
     "Draft a clear, friendly email based on these notes. Include a subject line:\n\n{{input}}"},
    {"Writing", "Blog post outline",
     "Create a detailed blog post outline about {{input}}, with a working title, section headings and key "
     "points for "
     "each section."},
    {"Writing", "Title ideas", "Suggest 10 catchy, specific title ideas for a piece about {{input}}."},

    {"Coding", "Explain code",
     FENCED("Explain what this code does, step by step, and point out anything surprising:")},
    {"Coding", "Review code",
     FENCED(
         "Review this code for bugs, readability, performance and style. List concrete issues with suggested "
         "fixes:")},
    {"Coding", "Refactor code",
     FENCED("Refactor this code to be cleaner and easier to maintain without changing its behaviour. Explain "
            "the main "
            "changes:")},
    {"Coding", "Write tests",
     FENCED("Write thorough unit tests for this code, covering normal cases, edge cases and failures:")},
    {"Coding", "Add documentation",
     FENCED("Add clear documentation comments to this code and return the documented version:")},
    {"Coding", "Translate to language",
     FENCED("Translate this code to {{language}}, keeping its behaviour and using that language's idioms:")},
    {"Coding", "Debug an error",
     "Here is code and the error it produces. Diagnose the root cause and give a "
     "fix.\n\nCode:\n```\n{{input}}\n```"
     "\n\nError:\n{{error}}"},
    {"Coding", "Regex builder",
     "Write a regular expression that matches {{input}}, explain each part, and give examples that match and "
     "that do "
     "not."},
    {"Coding", "SQL query", "Write an SQL query that {{input}}, and explain how it works."},
    {"Coding", "Shell one-liner", "Write a shell one-liner that {{input}}, and explain each part of it."},

    {"Analysis", "Summarize", "Summarize this text in 5 bullet points, then one sentence:\n\n{{input}}"},
    {"Analysis", "Key takeaways", "List the key takeaways of this text, most important first:\n\n{{input}}"},
    {"Analysis", "Pros and cons",
     "List the main pros and cons of {{input}}, then give a balanced conclusion."},
    {"Analysis", "Compare options",
     "Compare these options side by side on their strengths, weaknesses and best uses, then recommend "
     "one:\n\n{{input}}"},
    {"Analysis", "Find weaknesses",
     "Find the weaknesses, gaps and unstated assumptions in this argument or plan:\n\n{{input}}"},
    {"Analysis", "Fact-check reasoning",
     "Check the reasoning and factual claims in this text. Flag anything doubtful and explain "
     "why:\n\n{{input}}"},
    {"Analysis", "SWOT analysis",
     "Write a SWOT analysis of {{input}}: strengths, weaknesses, opportunities and threats."},
    {"Analysis", "Data interpretation",
     "What patterns, trends and outliers does this data show, and what might explain them?\n\n{{input}}"},

    {"Learning", "Explain like I'm five",
     "Explain {{input}} as if I were five years old, using simple words and a friendly example."},
    {"Learning", "Explain in depth",
     "Explain {{input}} in depth, from the basic ideas to the finer details, with examples along the way."},
    {"Learning", "Study plan",
     "Create a four-week study plan for learning {{input}}, with weekly goals, resources and practice "
     "exercises."},
    {"Learning", "Quiz me",
     "Create a 10-question quiz on {{input}} with increasing difficulty. Show answers with explanations at "
     "the end."},
    {"Learning", "Analogy maker",
     "Explain {{input}} through three vivid analogies from everyday life, and note where each analogy breaks "
     "down."},
    {"Learning", "Flashcards", "Turn this material into 15 question-and-answer flashcards:\n\n{{input}}"},
    {"Learning", "Historical context",
     "Describe the historical context of {{input}}: what came before, why it happened, and what it led to."},

    {"Productivity", "Meeting agenda",
     "Create a focused agenda for a {{duration}} meeting about {{input}}: timed sections, owners, and "
     "desired "
     "outcomes."},
    {"Productivity", "Meeting minutes",
     "Turn these meeting notes into clear minutes with decisions, action items, owners and "
     "deadlines:\n\n{{input}}"},
    {"Productivity", "Prioritize tasks",
     "Prioritize these tasks by urgency and impact, and suggest what to do first, delegate or "
     "drop:\n\n{{input}}"},
    {"Productivity", "Project plan",
     "Create a project plan for this goal, with phases, milestones, risks and a rough "
     "timeline:\n\n{{input}}"},
    {"Productivity", "Decision matrix",
     "Build a decision matrix for this choice, with weighted criteria and a score for each "
     "option:\n\n{{input}}"},
    {"Productivity", "Brainstorm ideas",
     "Brainstorm 15 varied, creative ideas for {{input}}, from safe to bold."},
    {"Productivity", "Weekly review",
     "Help me review my week from these notes: what went well, what did not, and what to focus on next "
     "week:\n\n{{input}}"},

    {"Communication", "Difficult message",
     "Help me write a difficult message that is honest, kind and clear about this situation:\n\n{{input}}"},
    {"Communication", "Negotiation prep",
     "Help me prepare for this negotiation with my goals, the other side's likely interests, options and a "
     "fallback "
     "position:\n\n{{input}}"},
    {"Communication", "Feedback for a colleague",
     "Turn these notes into constructive, specific feedback for a colleague, balancing strengths and areas "
     "to "
     "improve:\n\n{{input}}"},
    {"Communication", "Announcement",
     "Write a clear announcement about {{input}} for {{audience}}: what changes, why, when, and what they "
     "need to "
     "do."},
    {"Communication", "Apology note",
     "Write a sincere, brief apology note for this situation that takes responsibility and offers to make it "
     "right:\n\n{{input}}"},
    {"Communication", "Elevator pitch", "Write a compelling 30-second elevator pitch for {{input}}."},

    {"Language", "Translate",
     "Translate this text to {{language}}, preserving tone and idioms naturally:\n\n{{input}}"},
    {"Language", "Translate + explain",
     "Translate this text to {{language}}, then explain the grammar and word choices a learner should "
     "notice:\n\n{{input}}"},
    {"Language", "Proofread (non-native)",
     "Proofread this text written by a non-native speaker. Correct it and briefly explain each "
     "change:\n\n{{input}}"},
    {"Language", "Vocabulary builder",
     "Teach me 10 useful words related to {{input}}, each with its meaning and an example sentence."},

    {"Creative", "Short story",
     "Write a short story about {{input}} with a vivid setting, a clear conflict and a satisfying ending."},
    {"Creative", "Character builder",
     "Create a rich character profile for {{input}}: background, personality, goals, flaws and a distinctive "
     "voice."},
    {"Creative", "World-building",
     "Build a fictional world around {{input}}, describing its geography, cultures, history and conflicts."},
    {"Creative", "Poem", "Write a poem about {{input}} in the style of {{style}}."},
    {"Creative", "Naming ideas",
     "Suggest 15 memorable name ideas for {{input}}, with a short reason for each."},
    {"Creative", "Dialogue scene",
     "Write a dialogue scene about {{input}} that reveals character through what is said and left unsaid."},
};

#undef FENCED

} // namespace

const QList<PromptTemplate>& PromptLibrary::builtIns() {
    static const QList<PromptTemplate> templates = [] {
        QList<PromptTemplate> list;
        for (const Row& row : kRows)
            list.append(PromptTemplate{QUuid::createUuid(), QString::fromUtf8(row.name),
                                       QString::fromUtf8(row.category), QString::fromUtf8(row.text), true});
        return list;
    }();
    return templates;
}
