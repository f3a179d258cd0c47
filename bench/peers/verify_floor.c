/* The floor of any verifier that reads message files: for each file one
 * open, fstat, read and close, one SHA-256 pass over the whole file and one
 * RSA-2048 verification; nothing parsed, nothing canonicalized, no key
 * lookup. Beside the limit (the hash and the verification alone) it shows
 * what reading the files costs on the machine at hand.
 *   verify_floor KEY.pem FILE...   (prints the number of files read) */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[64 << 20];

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* pem = fopen(argv[1], "r");
  if (pem == NULL) return 2;
  EVP_PKEY* key = PEM_read_PrivateKey(pem, NULL, NULL, NULL);
  fclose(pem);
  EVP_MD* md = EVP_MD_fetch(NULL, "SHA256", NULL);
  if (key == NULL || md == NULL) return 2;
  /* One signature made once: a verification costs the same whether the
   * digest matches or not. */
  unsigned char digest[EVP_MAX_MD_SIZE] = {0};
  unsigned char signature[512];
  size_t signatureSize = sizeof signature;
  EVP_PKEY_CTX* signer = EVP_PKEY_CTX_new(key, NULL);
  if (EVP_PKEY_sign_init(signer) != 1 || EVP_PKEY_CTX_set_signature_md(signer, md) != 1 ||
      EVP_PKEY_sign(signer, signature, &signatureSize, digest, 32) != 1)
    return 2;
  EVP_PKEY_CTX* verifier = EVP_PKEY_CTX_new(key, NULL);
  if (EVP_PKEY_verify_init(verifier) != 1 || EVP_PKEY_CTX_set_signature_md(verifier, md) != 1)
    return 2;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  int files = 0;
  for (int i = 2; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size >= (off_t)sizeof buffer) return 2;
    ssize_t got = read(fd, buffer, (size_t)info.st_size + 1);
    close(fd);
    if (got < 0) return 2;
    unsigned int size = 0;
    EVP_DigestInit_ex(hash, md, NULL);
    EVP_DigestUpdate(hash, buffer, (size_t)got);
    EVP_DigestFinal_ex(hash, digest, &size);
    EVP_PKEY_verify(verifier, signature, signatureSize, digest, size);
    ++files;
  }
  printf("%d\n", files);
  return 0;
}
