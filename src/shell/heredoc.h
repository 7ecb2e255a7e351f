// Here-documents: bodies read into temporary files at the end of the
// command line, expanded afresh at every use, removed with their area.
#pragma once

struct msh_redirect;

struct msh_heredoc {
    char* marker;
    int expand;
    msh_redirect* redirect;
    msh_heredoc* next;
};

// Registered by the parser; their bodies are read at the next newline.
extern msh_heredoc* msh_pending_heredocs;
// Bodies read, with files to remove when their area goes.
extern msh_heredoc* msh_active_heredocs;

// Reads a body up to marker into a new file whose name goes to name_field;
// q is "'" when the body is not to be expanded.
void msh_read_heredoc_body(char** name_field, const char* marker, int q);
// The body for reading, expanded into a copy when expand is set; -1 on failure.
int msh_open_heredoc(const char* name, int expand);
void msh_discard_pending_heredocs();
void msh_remove_heredocs_from_area(int n);
