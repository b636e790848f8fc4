// The open RDF that the reader and the writer share.
#ifndef KD_PROGRAMS_RDF_RDF_INTERNAL_H
#define KD_PROGRAMS_RDF_RDF_INTERNAL_H

#include <cstdio>

struct rdf_file {
    FILE *fp;
    int fields;
};

#endif
