// Starts the S3-compatible test server on a loopback port with a folder of its own, for the
// black-box tests and the benchmarks.
//
//   node s3rver.js <folder> <access key id> <secret access key> [bucket ...]
//
// Prints one line, {"port": N}, once it listens on 127.0.0.1; stops on SIGTERM or when its
// standard input closes. Requests are signed with the given key pair; a request signed with any
// other secret is refused with SignatureDoesNotMatch.
'use strict'
const S3rver = require('@20minutes/s3rver')
const AWSAccount = require('@20minutes/s3rver/lib/models/account')

const [folder, accessKeyId, secretAccessKey, ...buckets] = process.argv.slice(2)
if (!folder || !accessKeyId || !secretAccessKey) {
  console.error('usage: node s3rver.js <folder> <access key id> <secret access key> [bucket ...]')
  process.exit(2)
}
AWSAccount.DUMMY_ACCOUNT.revokeAccessKey('S3RVER')
AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKeyId, secretAccessKey)

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory: folder,
  configureBuckets: buckets.map((name) => ({ name, configs: [] })),
})
server.run().then(({ port }) => {
  process.stdout.write(JSON.stringify({ port }) + '\n')
})
const stop = () => server.close().finally(() => process.exit(0))
process.on('SIGTERM', stop)
process.stdin.on('end', stop)
process.stdin.resume()
