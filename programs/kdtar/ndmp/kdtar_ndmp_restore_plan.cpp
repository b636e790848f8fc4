// What one EDCF tree's restore asks of the data service: the names in it,
// the environment, and whether the data service may seek straight to them.
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/messaging/message_output.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"

namespace
{

// Decides for one EDCF tree what the data service is sent and whether it may go straight to the
// wanted files. qtarndmp__plan_tree marks the names, copies the saved environment, has
// qtarndmp__add_restore_name make the restore names, collects the reasons against direct access in
// dar_flags and finishes the environment accordingly. The order matters: the environment loop sets
// levels_below_mountpoint and directory_dar, which the name loop depends on. The name loop may
// fill the shared rename list, and each exit after it empties that list for the next tree.
uint64_t be64(const unsigned char *b)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

bool yes(const char *v)
{
    // Only a single letter counts, so "Y" and "t" pass but "yes" does not. strchr also finds the
    // closing zero, hence the separate test for an empty value.
    return v && (std::strchr("yYtT", v[0]) != nullptr) && v[0] != '\0' && v[1] == '\0';
}

void free_renames(qtarndmp_restore_state &r)
{
    while (qtarndmp_rename *n = r.renames) {
        r.renames = n->next;
        mm__free("DVdvtar/NDMP restore rename", n->path);
        mm__free("DVdvtar/NDMP restore rename", n->destination);
        mm__free("DVdvtar/NDMP restore rename", n->tree_path);
        mm__free("DVdvtar/NDMP restore rename", n);
    }
}

void explain(unsigned flags)
{
    // Only one reason is shown even if several flags are set, and the order of the tests ranks
    // them. Flags 0x06, a full restore with missing positions, print just the full-restore
    // message.
    if (flags & QTARNDMP_DAR_UNIMPLEMENTED) {
        cvdebugnt("    RNPC: NDMP direct access restore is unimplemented by the server\n");
    } else if (flags & QTARNDMP_DAR_NO_WINDOW) {
        cvprintf("Info: NDMP direct access restore is not supported by the tape server\n");
        cvprintf("      (NDMP mover) and is therefore disabled.\n");
    } else if (flags & QTARNDMP_DAR_FULL) {
        cvprintf("Info: NDMP direct access restore is disabled: performing a full restore.\n");
    } else if (flags & QTARNDMP_DAR_NO_POSITION) {
        cvprintf("Info: NDMP direct access restore is disabled: missing position data.\n");
        cvprintf("      This may be because you are restoring a whole directory tree, or\n");
        cvprintf("      because the NDMP server did not provide position data during backup.\n");
    } else if (flags & QTARNDMP_DAR_MULTI_TAPE) {
        cvprintf("Info: NDMP direct access restore is disabled: performing a multi-tape "
                 "restore.\n");
        cvprintf("      An NDMP problem in Data ONTAP can cause it to hang during a direct\n");
        cvprintf("      access, multi-tape restore.\n");
    } else if (flags & QTARNDMP_DAR_UNSUPPORTED) {
        cvprintf("Info: NDMP direct access restore is disabled: not supported by server.\n");
    }
}

void warn_renames(const qtarndmp_rename *r)
{
    if (!r) return;
    cvwarnnt("\n");
    cvwarn("at the time of this %s release, Data ONTAP could not\n", "Keldrin");
    cvwarnnt("         restore \"%s\" as \"%s\".\n", r->path, r->destination);
    cvwarnnt("         It required that all pathname components following the top-level\n");
    cvwarnnt("         directory name (\"%s\") be unchanged from their\n", r->tree_path);
    cvwarnnt("         original names.  Still, %s will attempt to perform\n", "Keldrin");
    cvwarnnt("         this restore.\n");
    for (r = r->next; r; r = r->next)
        cvwarn("this warning also applies to the restore of \"%s\".\n", r->path);
    cvwarnnt("\n");
}

} // namespace

extern "C" int qtarndmp__plan_tree(const qtarndmp_edcf_tree *tree, qtar_name *names, np_env **env,
                                   np_rname **out)
{
    qtarndmp_restore_state &r = *qtarndmp__restore_state();
    const qtarndmp_session *s = qtarndmp__session();
    const bool netapp = s->data_id.server_type == QNP_SERVER_NETAPP;
    const unsigned limits = s->data_id.restore_limits;
    *env = nullptr;
    *out = nullptr;
    r.dar_flags = 0;
    r.directory_dar = 0;
    r.levels_below_mountpoint = 0;

    bool marked = false;
    for (qtar_name *n = names; n; n = n->next) {
        // The mark is set anew for each entry, so nothing remains from an earlier tree. An entry
        // already found is left out and not asked for again.
        n->in_tree = !(n->completion & QTAR_PATH_FOUND) &&
                     fs__root_name_eq_com(tree->path, n->name, FS_SYNTAX_SLASH);
        marked = marked || n->in_tree;
    }
    // An empty list means the whole tree is wanted, so only a list without a match ends the plan
    // here.
    if (!marked && names) return 0;

    for (int i = 0; tree->env != nullptr && i < tree->env->count; i++) {
        // The EDCF keeps each variable as name=value.
        const char *pair = tree->env->entries[i];
        // The split is at the first '=', so a value may itself contain one: "A=b=c" gives name "A"
        // and value "b=c". An entry without '=' is skipped.
        const char *eq = pair != nullptr ? std::strchr(pair, '=') : nullptr;
        if (eq == nullptr) continue;
        const std::string name(pair, eq);
        const char *value = eq + 1;
        if (!np__add_env(env, name.c_str(), value)) goto no_memory;
        if (netapp && name == "ENHANCED_DAR_ENABLED" && yes(value)) r.directory_dar = 1;
        if (name == "LEVELSBELOWMOUNTPOINT") r.levels_below_mountpoint = std::atoi(value);
    }
    // The variable's mere presence lifts this limit, whatever its value.
    if (tree->n_sections > 1 && (limits & QNP_RESTORE_DAR_ONE_TAPE) &&
        !std::getenv("QTARIGNORENDMPHANG"))
        r.dar_flags |= QTARNDMP_DAR_MULTI_TAPE;

    for (qtar_name *n = names; n; n = n->next) {
        if (!n->in_tree) continue;
        uint64_t pos = 0;
        // The position is read with the highest byte first: six zero bytes, then 1 and 2, give
        // 258. One name without it turns direct access off for the whole tree and is itself sent
        // with position 0.
        if (n->position_len == 8)
            pos = be64(n->position);
        else
            r.dar_flags |= QTARNDMP_DAR_NO_POSITION;
        // The result is not needed here: a name that fails is marked and left off the list while
        // the others go on. Only an empty list stops the tree, below.
        qtarndmp__add_restore_name(out, tree, n, n->name, pos);
        // One name without an inode is enough to turn this off, and nothing in the loop turns it
        // on again.
        if (r.directory_dar && n->inode == 0) {
            cvdebugnt("    RNPC: directory DAR is disabled due to missing inode data\n");
            r.directory_dar = 0;
        }
        if (std::strcmp(n->name, tree->path) == 0) {
            r.dar_flags |= QTARNDMP_DAR_FULL;
            if (r.directory_dar)
                cvdebugnt("    RNPC: directory DAR is disabled for full restore\n");
            r.directory_dar = 0;
        }
    }
    if (!names) {
        r.dar_flags |= QTARNDMP_DAR_FULL;
        qtarndmp__add_restore_name(out, tree, nullptr, "", 0);
    }
    if (!*out) {
        cvdebugnt("    RNPC: no restore names for tree \"%s\"; skipping it\n", tree->path);
        free_renames(r);
        np__free_env_list(env);
        return 0;
    }

    // This limit is recorded only when no other reason stands, and QTARTRYDA in the environment
    // lifts it.
    if (r.dar_flags == 0 && (limits & QNP_RESTORE_DAR_FORCED) && !std::getenv("QTARTRYDA"))
        r.dar_flags |= QTARNDMP_DAR_UNSUPPORTED;
    if (limits & QNP_RESTORE_NO_DAR) r.dar_flags |= QTARNDMP_DAR_UNIMPLEMENTED;
    if (s->mover && s->mover->id.mover_window_mask == 0) r.dar_flags |= QTARNDMP_DAR_NO_WINDOW;
    // The comparison is for equality because directory recovery makes up for missing positions
    // only. Flags 0x04 become 0, while 0x05, with the multi-tape reason added, stay. It has to
    // follow the tests above so that their reasons count.
    if (r.directory_dar && r.dar_flags == QTARNDMP_DAR_NO_POSITION) {
        r.dar_flags = 0;
        cvdebugnt("    RNPC: NDMP directory DAR for Network Appliance filers is enabled\n");
    }
    if (r.dar_flags) {
        if (!np__add_env(env, "DIRECT", "N")) goto no_memory;
        explain(r.dar_flags);
        warn_renames(r.renames);
    }
    free_renames(r);

    {
        // The enclosing braces are needed: C++ forbids a goto to no_memory that jumps past
        // initialised variables still in scope there.
        const np_env *options = *qtar__option_env();
        const char *incr = nullptr;
        bool ok = np__add_env(env, "DEBUG", "Y");
        // The backup's own setting must not carry over into the restore. It comes back as "N" only
        // if KD_INCR_RESTORE is among the options, whatever its value.
        np__delete_env(env, "EXTRACT");
        if (np__find_env(options, "KD_INCR_RESTORE", &incr))
            ok = ok && np__add_env(env, "EXTRACT", "N");
        np__delete_env(env, "VERBOSE");
        // Once ok is false the remaining additions are skipped, so a single test at the end covers
        // them all.
        if (s->debug > 1) ok = ok && np__add_env(env, "VERBOSE", "Y");
        if (r.dar_flags == 0) ok = ok && np__add_env(env, "DIRECT", "Y");
        ok = ok && np__add_env(env, "EXTRACT_ACL", "Y");
        if (netapp) {
            np__delete_env(env, "LIST");
            np__delete_env(env, "LIST_TREES");
        }
        if (!ok) goto no_memory;
    }
    return 1;

no_memory:
    // Both lists go back, since the caller gets 0 and no plan. Pairs already in the path map stay
    // until qtarndmp__free_path_map.
    cverror("no memory for the NDMP restore environment\n");
    free_renames(r);
    np__free_env_list(env);
    np__free_rname_list(out);
    return 0;
}
