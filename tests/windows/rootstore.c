/* Adds a test CA to the current user's "ROOT" certificate store of a Wine prefix, or
 * removes it again, by the CA's display name:
 *   rootstore add FILE.der NAME     (replaces any earlier certificate of that name)
 *   rootstore remove NAME */
#include <windows.h>
#include <wincrypt.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

static int removeNamed(HCERTSTORE store, const wchar_t *name) {
  PCCERT_CONTEXT found[64];
  int n = 0;
  for (PCCERT_CONTEXT c = NULL; n < 64 && (c = CertEnumCertificatesInStore(store, c)) != NULL;) {
    wchar_t text[256];
    CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, NULL, text, 256);
    if (wcscmp(text, name) == 0) found[n++] = CertDuplicateCertificateContext(c);
  }
  /* Deleted after the walk: deleting frees the context the walk would continue from. */
  for (int i = 0; i < n; ++i) {
    if (!CertDeleteCertificateFromStore(found[i])) return -1;
  }
  return n;
}

int main(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) {
    fprintf(stderr, "rootstore: cannot open ROOT: %lu\n", GetLastError());
    return 1;
  }
  const wchar_t *name = argv[argc - 1];
  int removed = removeNamed(store, name);
  if (removed < 0) {
    fprintf(stderr, "rootstore: cannot remove: %lu\n", GetLastError());
    return 1;
  }
  if (wcscmp(argv[1], L"add") == 0 && argc == 4) {
    FILE *f = _wfopen(argv[2], L"rb");
    if (!f) return 1;
    static BYTE der[65536];
    const size_t len = fread(der, 1, sizeof der, f);
    fclose(f);
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, (DWORD)len, CERT_STORE_ADD_NEW, NULL)) {
      fprintf(stderr, "rootstore: cannot add: %lu\n", GetLastError());
      return 1;
    }
    printf("added\n");
  } else if (wcscmp(argv[1], L"remove") == 0 && argc == 3) {
    printf("removed %d\n", removed);
  } else {
    return 2;
  }
  /* Forced: Wine writes a registry store out only when it is freed, and contexts the
   * deletions touched may still hold references to it. */
  CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, NULL);
  CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  return 0;
}
