/* Object type registry (ob__): types by name and number, traits (named sets
 * of operations) and the function tables through which a type provides a
 * trait. An object is any record whose first 32-bit field is its type. */
#ifndef KD_PLATFORM_OBJECT_TYPES_H
#define KD_PLATFORM_OBJECT_TYPES_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by ob__init. */
#define OB_VERSION 10000

/* The first number ob__register_type gives a type registered with 0. */
#define OB_FIRST_AUTO_TYPE 1024

/* The module's error codes (module 20, "zid.ob"). */
#define OB_ERRORS(X)                                                                               \
    X(OB_ERR_NO_MEMORY, 0x20001401, "out of memory")                                               \
    X(OB_ERR_DUPLICATE_NAME, 0x20001402, "duplicate type name")                                    \
    X(OB_ERR_DUPLICATE_NUMBER, 0x20001403, "duplicate type number")                                \
    X(OB_ERR_DUPLICATE_ASSOCIATION, 0x20001404, "duplicate association")                           \
    X(OB_ERR_FUNCTION_COUNT, 0x20001405, "function count mismatch")                                \
    X(OB_ERR_ARGUMENT_COUNT, 0x20001406, "argument count mismatch")                                \
    X(OB_ERR_TYPE_NOT_FOUND, 0x20001407, "type not found")                                         \
    X(OB_ERR_NO_FUNCTION, 0x20001408, "no function to call")                                       \
    X(OB_ERR_INCONSISTENT, 0x20001409, "database inconsistency")                                   \
    X(OB_ERR_TRAIT_IN_USE, 0x2000140a, "trait has dependencies")
enum { OB_ERRORS(ER_CODE_CONSTANT) };

/* The basic trait, "ob__basic", registered by ob__init: the index of each of
 * its functions in a type's function table, and their number. */
#define OB_BASIC_TRAIT "ob__basic"
#define OB_BASIC_NEW 0    /* ob__new_fn, 2 arguments */
#define OB_BASIC_DELETE 1 /* ob__delete_fn, 1 argument */
#define OB_BASIC_DUMP 2   /* ob__dump_fn, 1 argument */
#define OB_BASIC_FUNCTIONS 3

/* A generic function pointer; cast to the function's own type to call it. */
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

/* A registered trait (opaque). */
typedef struct ob__trait ob__trait;

/* Signatures of the basic trait's functions. */
typedef void *(*ob__new_fn)(int type, void *arg);
typedef int (*ob__delete_fn)(void *object);
typedef int (*ob__dump_fn)(void *object);

FSP_BEGIN_DECLS

/* Initialises the module on the calling thread (counted per thread); the
 * first init initialises the memory and error modules, registers OB_ERRORS,
 * empties the registry and registers the basic trait. Returns OB_VERSION. */
FSP_API int ob__init(void);

/* Ends one ob__init on the calling thread; the last one releases what is
 * still registered and ends the memory and error modules. */
FSP_API void ob__term(void);

/* Registers a trait, or counts one more registration of the trait of that
 * name (names compare exactly).
 *   name    the trait's name, kept by reference
 *   desc    its functions (nfuncs elements), kept by reference
 *   nfuncs  the number of functions
 *   err     0, or OB_ERR_NO_MEMORY, or OB_ERR_TYPE_NOT_FOUND when the module
 *           is not initialised on the thread or name is null
 * Returns the trait, or null on failure. */
FSP_API ob__trait *ob__register_trait(const char *name, const ob__func_desc *desc, int nfuncs,
                                      int *err);

/* Drops one registration of a trait; the last one removes and frees it.
 * Returns 1, or 0 with OB_ERR_TRAIT_IN_USE in *err while a type provides the
 * trait (it stays registered), or OB_ERR_TYPE_NOT_FOUND for a null trait. */
FSP_API int ob__unregister_trait(ob__trait *trait, int *err);

/* Registers a type, or counts one more registration of the type of that
 * name.
 *   name    the type's name, kept by reference
 *   number  the type's number, or 0 for the next automatic number (from
 *           OB_FIRST_AUTO_TYPE, skipping numbers in use)
 *   err     0, or OB_ERR_DUPLICATE_NAME (the name has another number),
 *           OB_ERR_DUPLICATE_NUMBER (the number has another name),
 *           OB_ERR_NO_MEMORY
 * Returns the type's number, or 0 on failure. */
FSP_API int ob__register_type(const char *name, int number, int *err);

/* Drops one registration of a type; the last one removes it and its
 * associations. Returns 1, or 0 with OB_ERR_TYPE_NOT_FOUND in *err for an
 * unknown number, or with OB_ERR_INCONSISTENT when an association was
 * missing (the type is removed all the same). */
FSP_API int ob__unregister_type(int number, int *err);

/* Lets a type provide a trait through a table of functions.
 *   number  a registered type
 *   trait   a registered trait
 *   table   nfuncs elements in the trait's order, kept by reference
 *   err     0, or OB_ERR_TYPE_NOT_FOUND, OB_ERR_FUNCTION_COUNT (nfuncs is
 *           not the trait's), OB_ERR_ARGUMENT_COUNT (an element's argument
 *           count differs from the trait's), OB_ERR_DUPLICATE_ASSOCIATION,
 *           OB_ERR_NO_MEMORY
 * Returns 1 on success, else 0. */
FSP_API int ob__associate_trait(int number, ob__trait *trait, const ob__func *table, int nfuncs,
                                int *err);

/* Returns the function at index of the table through which the object's
 * type provides the trait; null with OB_ERR_TYPE_NOT_FOUND in *err when the
 * type does not provide it, or with OB_ERR_NO_FUNCTION when the table holds
 * no function there. */
FSP_API ob__fn ob__lookup(ob__trait *trait, int index, const void *object, int *err);

/* Creates an object through the type's OB_BASIC_NEW function (called with
 * number and arg) and stores number in its first 32-bit field. Returns the
 * object, or null when the type has no such function or it returns null. */
FSP_API void *ob__new(int number, void *arg);

/* Calls the object's OB_BASIC_DELETE function and returns its result; 0
 * when its type has none. */
FSP_API int ob__delete(void *object);

/* Calls the object's OB_BASIC_DUMP function and returns its result; 0 when
 * its type has none. */
FSP_API int ob__dump(void *object);

/* The registered name of the object's type, "<unregistered type>", or
 * "<NULL pointer>" for a null object. */
FSP_API const char *ob__typename(const void *object);

FSP_END_DECLS

#endif
