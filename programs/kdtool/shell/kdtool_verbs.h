/* The verb kit: the verbs every configuration object command set shares
 * (rename pairs of names, remove and list names), driven by one row per
 * object kind. A command
 * set parses its own options, checks its own rights, and calls the kit with
 * its row, its names and its answers to the confirmation question. */
#ifndef KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_VERBS_H
#define KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_VERBS_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

struct qob_object;
struct tx_text_list;

/* How a kind words "an odd number of names": the texts differ between the
 * command sets and scripts read them, so each keeps its own. */
enum cvt_verb_odd_style {
    CVT_VERB_ODD_SEPARATED = 0,  /* "...supplied.<sep>At least ... required.\n" */
    CVT_VERB_ODD_SEPARATED_BARE, /* the same without the closing full stop */
    CVT_VERB_ODD_NEWLINE,        /* "...supplied.\nAt least ... required.\n" */
    CVT_VERB_ODD_INDENTED,       /* "...supplied\n       at least ...\n", one message */
    CVT_VERB_ODD_INDENTED_TWO,   /* the same as two messages */
    CVT_VERB_ODD_SEMICOLON_TWO   /* "...supplied;\n" and the indented line */
};

/* Loop controls of a kind (cvt_verb_kind.flags). */
#define CVT_VERB_STOP_ON_QUIT 0x1      /* no pair or name after a "q" answer */
#define CVT_VERB_STOP_ON_INTERRUPT 0x2 /* no pair or name after an interrupt */
#define CVT_VERB_CHECK_TO_ACT 0x4      /* may_remove only when not --dryrun */
#define CVT_VERB_SKIP_EMPTY 0x8        /* list passes over an empty name */
#define CVT_VERB_LIST_STOPS 0x10       /* list stops after an interrupt */

/* The words of one verb for one kind. */
struct cvt_verb_texts {
    const char *none_message;   /* no names at all (rename: null for the odd message) */
    const char *lead;           /* "Error: " or "Error:  " before "can't <verb>" */
    const char *confirm_noun;   /* in the question: "<verb> <noun> <name>?" */
    const char *confirm_plural; /* its plural for the question's help */
};

/* One row per object kind. Every hook may be null; ctx is the command set's
 * own, passed through. Hooks that return int give 1 to go on, 0 after their
 * own message. */
struct cvt_verb_kind {
    int type;             /* QOB_TYPE_* of the objects */
    const char *noun;     /* in messages: "media family" */
    const char *odd_noun; /* in the odd-number message */
    int odd_style;        /* CVT_VERB_ODD_* */
    int flags;            /* CVT_VERB_* */
    const char *plural;   /* in "can't enumerate <plural>" */
    int enum_flags;       /* QOB_ENUM_* for the list */
    struct cvt_verb_texts rename, remove;
    /* The object of that name into *out; null: by name in the store. */
    int (*fetch)(const char *name, struct qob_object **out, int *err);
    /* Whether the object may be renamed (the message when not). */
    int (*may_rename)(const struct qob_object *object, const char *name, void *ctx);
    /* Once, after the names are checked and before the first pair. */
    void (*prepare)(void *ctx);
    /* Renames one pair itself, where the kind is no store object; it then
     * asks the question itself through answers. */
    int (*rename_one)(const char *old_name, const char *new_name, unsigned char *answers,
                      void *ctx);
    /* After the store renamed the object (its record before the rename). */
    int (*renamed)(const struct qob_object *object, const char *old_name, const char *new_name,
                   void *ctx);
    /* Whether the object may be removed (the message when not). */
    int (*may_remove)(const struct qob_object *object, const char *name, void *ctx);
    /* After the store removed the object. */
    void (*removed)(const char *name, void *ctx);
    /* Shows one object of the list (its name known to the store). */
    int (*list_one)(const char *name, void *ctx);
    /* At the end of either verb with ok (1 when every name went well); the
     * final ok. */
    int (*finish)(int ok, void *ctx);
};

/* Renames each (old, new) pair of names in order under kind, asking the
 * confirmation question through *answers (CVT_CONFIRM_*) unless --dryrun.
 * With no names or an odd number of them, only the message. 1 when every
 * pair was renamed; 0 otherwise (the messages printed), with *err the last
 * failure's code (0 for a refusal without one). */
KDTOOL_API int cvt__verb_rename(const struct cvt_verb_kind *kind, const struct tx_text_list *names,
                                unsigned char *answers, void *ctx, int *err);

/* Removes each named object in order under kind, asking through *answers
 * (default no) unless --dryrun. With no names, only the message. 1 when
 * every one was removed (or would be); 0 otherwise (the messages printed),
 * with *err the last failure's code (0 for a refusal without one). */
KDTOOL_API int cvt__verb_remove(const struct cvt_verb_kind *kind, const struct tx_text_list *names,
                                unsigned char *answers, void *ctx, int *err);

/* Removes one name of a kind that is no store object, asking the question
 * itself through answers: 1, or 0 after its message. */
typedef int (*cvt_verb_remove_one)(const char *name, unsigned char *answers, void *ctx);

/* cvt__verb_remove for a kind that is no store object: each name in order
 * goes to one instead of the store (the kind's question, checks and hooks
 * for store objects unused). */
KDTOOL_API int cvt__verb_remove_each(const struct cvt_verb_kind *kind,
                                     const struct tx_text_list *names, unsigned char *answers,
                                     cvt_verb_remove_one one, void *ctx, int *err);

/* Lists the named objects of kind in order, or every one in the store's
 * order when no name is given, through kind->list_one; a name the store
 * does not know gets its message and the rest are listed. 1 when every one
 * was listed; 0 otherwise, with *err the last failure's code. */
KDTOOL_API int cvt__verb_list(const struct cvt_verb_kind *kind, const struct tx_text_list *names,
                              void *ctx, int *err);

KDTOOL_END_DECLS

#endif
