/* The rule kit: the rule options (--rule, --addrule, --rmrule, --chrule) of
 * the policy command sets whose policies carry a chain of rule records,
 * driven by one row per kind of rule. A command set keeps its own record
 * and option types and says in its row where the rule options sit in its
 * option record, how one rule is read from its words, which rules are the
 * same rule, and how a rule takes another's settings.
 *
 * A chain is a record of two record pointers, the first and the last rule
 * (cvt_rule_chain, or a command set's typed record of the same shape); the
 * operations take its address. */
#ifndef KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_RULE_VERBS_H
#define KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_RULE_VERBS_H

#include <stddef.h>

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

struct tx_text_list;

/* A chain of rule records, first and last. */
typedef struct cvt_rule_chain {
    void *head, *tail;
} cvt_rule_chain;

/* The four rule options, in the order of cvt_rule_kind's option fields. */
#define CVT_RULE_SET 0    /* --rule */
#define CVT_RULE_ADD 1    /* --addrule */
#define CVT_RULE_REMOVE 2 /* --rmrule */
#define CVT_RULE_CHANGE 3 /* --chrule */
#define CVT_RULE_OPTIONS 4

/* One row per kind of rule. The records are plain C records that link
 * through a next pointer and own nothing else. */
typedef struct cvt_rule_kind {
    const char *tag;    /* allocation tag of one record */
    size_t size;        /* size of one record */
    size_t next_offset; /* where in the record its next pointer is */
    const char *noun;   /* "rotation" in "can't allocate memory for <noun> rule" */
    /* An option value that is empty: its message before it is split, or
     * null to split it like any other. */
    const char *blank_message;
    /* A value that splits into no rule. */
    const char *none_message;
    /* A rule whose colon-separated words cannot be split: the message with
     * the split's code, or null to take it as a rule of no words. */
    const char *split_message;
    /* A rule of fewer words than min_words or, when max_words is not 0,
     * of more than max_words. */
    const char *shape_message;
    int min_words, max_words;
    /* "." or "": how the option checks' messages end (scripts read them
     * as each set words them). */
    const char *full_stop;
    /* The rule options in the command set's option record, by CVT_RULE_*:
     * their option codes, and the offsets of their given flags (unsigned
     * char) and of their chains. */
    int codes[CVT_RULE_OPTIONS];
    size_t given[CVT_RULE_OPTIONS];
    size_t chains[CVT_RULE_OPTIONS];
    /* Reads one rule from its words (min_words..max_words of them) into a
     * zeroed record: 1, or 0 after its message. */
    int (*parse)(const struct tx_text_list *words, void *rule);
    /* Whether two rules are for the same thing (the same location, the
     * same family): add, remove and change match rules by it. */
    int (*same)(const void *a, const void *b);
    /* Gives mine the settings of given, its key left alone. */
    void (*change)(void *mine, const void *given);
} cvt_rule_kind;

/* The words of one rule: item with its colons read as blanks, split as
 * cvt__parse_list_dups splits (repeated words kept). 1, or 0 with *err the
 * split's code and *words null. */
KDTOOL_API int cvt__rule_words(const char *item, struct tx_text_list **words, int *err);

/* Appends the rules of an option value (split at commas and blanks,
 * duplicates dropped) to the chain in order, each read by kind->parse: 1,
 * or 0 after the first fault's message (the rules before it stay). */
KDTOOL_API int cvt__rule_parse(const cvt_rule_kind *kind, const char *text, void *chain);

/* The CVT_RULE_* of an option code of kind's command set, or -1 when the
 * code is no rule option. */
KDTOOL_API int cvt__rule_which(const cvt_rule_kind *kind, int code);

/* Rule option which (CVT_RULE_*) with its value: sets its given flag in
 * the option record options and appends the value's rules to its chain
 * there, as cvt__rule_parse does. */
KDTOOL_API int cvt__rule_option(const cvt_rule_kind *kind, void *options, int which,
                                const char *text);

/* The checks after a command's options: --long with --short, then more
 * than one kind of rule option given in options. 1, or 0 after the
 * message. */
KDTOOL_API int cvt__rule_check_options(const cvt_rule_kind *kind, const void *options,
                                       int long_and_short);

/* Frees the rule options' chains of the option record options. */
KDTOOL_API void cvt__rule_free_options(const cvt_rule_kind *kind, void *options);

/* Appends a copy of rule to the chain: 1, or 0 after the message
 * (CVT_ERR_NO_MEMORY). */
KDTOOL_API int cvt__rule_append(const cvt_rule_kind *kind, void *chain, const void *rule);

/* Appends a copy of each rule from first on to the chain: 1, or 0 after
 * the message. */
KDTOOL_API int cvt__rule_copy(const cvt_rule_kind *kind, const void *first, void *chain);

/* Frees every rule of the chain and empties it. */
KDTOOL_API void cvt__rule_free(const cvt_rule_kind *kind, void *chain);

/* The first rule of the chain that is the same as rule, or null. */
KDTOOL_API void *cvt__rule_find(const cvt_rule_kind *kind, const void *chain, const void *rule);

/* --addrule at the end: appends a copy of each rule from first on that
 * the chain does not hold yet (a rule already there is kept as it is). 1,
 * or 0 after the message. */
KDTOOL_API int cvt__rule_add(const cvt_rule_kind *kind, void *chain, const void *first);

/* --rmrule: removes from the chain the first match of each rule from
 * first on; a rule without a match is passed over. */
KDTOOL_API void cvt__rule_remove(const cvt_rule_kind *kind, void *chain, const void *first);

/* --chrule: the match in the chain of each rule from first on takes its
 * settings (kind->change). 1, or 0 after not_found, printed at the first
 * rule without a match (the rules before it changed). */
KDTOOL_API int cvt__rule_change(const cvt_rule_kind *kind, void *chain, const void *first,
                                const char *not_found);

KDTOOL_END_DECLS

#endif
