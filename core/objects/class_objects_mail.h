/* The mail addresses of the holders of rights: a tools operation (its name
 * and codes are the tools module's) that lives with the classes because
 * lower areas mail the holders of rights too. */
#ifndef KD_CORE_CLASS_OBJECTS_MAIL_H
#define KD_CORE_CLASS_OBJECTS_MAIL_H

#include "core/common/export.h"
#include "core/common/qtl_errors.h"
#include "platform/text/text.h"

CV_BEGIN_DECLS

/* The mail addresses of the users whose class holds every right of rights
 * (QCL_RIGHT_MAILINPUT, QCL_RIGHT_MAILERRORS, QCL_RIGHT_MAILREKEY of
 * class_objects.h), each text once, classes and their users in the object
 * store's order, into *addresses (null when there are none; free with
 * tx__free_text_list). Users without an address are passed over. rights 0
 * gives none. Errors: QTL_ERR_UNSUPPORTED_RIGHT (another bit), those of the
 * object listings and fetches (*addresses is then null). */
CV_API int qtl__email_addrs_via_class(int rights, tx_text_list **addresses, int *err);

CV_END_DECLS

#endif
