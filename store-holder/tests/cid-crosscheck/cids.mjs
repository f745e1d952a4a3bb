// Prints the root CID of each file named on the command line, as the reference
// importer builds it: raw leaves, CIDv1, 262144-byte chunks, 174 links, balanced.
import { importer } from 'ipfs-unixfs-importer'
import { fixedSize } from 'ipfs-unixfs-importer/chunker'
import { balanced } from 'ipfs-unixfs-importer/layout'
import { MemoryBlockstore } from 'blockstore-core/memory'
import { readFile } from 'node:fs/promises'

const chunk = Number(process.env.CHUNK || 262144)
for (const path of process.argv.slice(2)) {
  const content = await readFile(path)
  const blockstore = new MemoryBlockstore()
  let root
  for await (const entry of importer([{ content }], blockstore, {
    cidVersion: 1, rawLeaves: true, chunker: fixedSize({ chunkSize: chunk }),
    layout: balanced({ maxChildrenPerNode: 174 }), reduceSingleLeafToSelf: true,
  })) root = entry.cid
  console.log(root.toString())
}
