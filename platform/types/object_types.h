/* Object type registry (ob__): types by name and number, traits (named sets
 * of operations) and the function tables through which a type provides a
 * trait. An object is any record whose first 32-bit field is its type. */
#ifndef KD_PLATFORM_OBJECT_TYPES_H
#define KD_PLATFORM_OBJECT_TYPES_H

#include "platform/common/export.h"

typedef void (*ob__fn)(void);

/* One function of a trait: its name, generic entry point and argument count. */
typedef struct ob__func_desc {
    const char *name;
    ob__fn generic;
    int nargs;
} ob__func_desc;

/* One element of a type's function table, in the trait's order. */
typedef struct ob__func {
    ob__fn function;
    int nargs;
} ob__func;

typedef struct ob__trait ob__trait;

/* Signatures of the basic trait's functions. */
typedef void *(*ob__new_fn)(int type, void *arg);
typedef int (*ob__delete_fn)(void *object);
typedef int (*ob__dump_fn)(void *object);

FSP_BEGIN_DECLS

FSP_API int ob__init(void);
FSP_API void ob__term(void);
FSP_API ob__trait *ob__register_trait(const char *name, const ob__func_desc *desc, int nfuncs,
                                      int *err);
FSP_API int ob__unregister_trait(ob__trait *trait, int *err);
FSP_API int ob__register_type(const char *name, int number, int *err);
FSP_API int ob__unregister_type(int number, int *err);
FSP_API int ob__associate_trait(int number, ob__trait *trait, const ob__func *table, int nfuncs,
                                int *err);
FSP_API ob__fn ob__lookup(ob__trait *trait, int index, const void *object, int *err);
FSP_API void *ob__new(int number, void *arg);
FSP_API int ob__delete(void *object);
FSP_API int ob__dump(void *object);
FSP_API const char *ob__typename(const void *object);

FSP_END_DECLS

#endif
