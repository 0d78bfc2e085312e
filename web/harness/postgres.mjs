// A throwaway PostgreSQL server for the browser tests: initdb in a temporary folder, a free
// loopback port, run as "nobody" when the tests run as root (the server refuses root).
import { execFileSync } from "node:child_process";
import { appendFileSync, chownSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";

function bindir() {
  try {
    return execFileSync("pg_config", ["--bindir"], { encoding: "utf8" }).trim();
  } catch {
    return "/usr/lib/postgresql/15/bin";
  }
}
export const PG_BIN = bindir();
export const postgresAvailable = existsSync(join(PG_BIN, "initdb"));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** @returns {Promise<{ port: number, stop: () => void, start: () => void, remove: () => void }>} */
export async function startPostgres() {
  const dir = mkdtempSync(join(tmpdir(), "tarn-web-pg-"));
  const data = join(dir, "data");
  const root = userInfo().uid === 0;
  const nobody = root ? Number(execFileSync("id", ["-u", "nobody"], { encoding: "utf8" })) : 0;
  const nogroup = root ? Number(execFileSync("id", ["-g", "nobody"], { encoding: "utf8" })) : 0;
  if (root) chownSync(dir, nobody, nogroup);
  const run = (tool, args) =>
    root
      ? execFileSync(
          "/usr/bin/setpriv",
          [
            `--reuid=${nobody}`,
            `--regid=${nogroup}`,
            "--clear-groups",
            "--",
            join(PG_BIN, tool),
            ...args,
          ],
          { cwd: dir, stdio: "pipe" },
        )
      : execFileSync(join(PG_BIN, tool), args, { cwd: dir, stdio: "pipe" });
  run("initdb", [
    "-D",
    data,
    "-U",
    "tarn",
    "--auth=trust",
    "--no-sync",
    "--no-instructions",
    "--locale=C",
  ]);
  writeFileSync(
    join(data, "pg_hba.conf"),
    "local all all trust\nhost all tarn 127.0.0.1/32 trust\n",
  );
  appendFileSync(
    join(data, "postgresql.conf"),
    `listen_addresses = '127.0.0.1'\nunix_socket_directories = '${dir}'\nfsync = off\n`,
  );
  const port = await freePort();
  const start = () =>
    run("pg_ctl", [
      "-D",
      data,
      "-l",
      join(dir, "server.log"),
      "-w",
      "-t",
      "60",
      "-o",
      `-p ${port}`,
      "start",
    ]);
  const stop = () => run("pg_ctl", ["-D", data, "-w", "-t", "60", "-m", "fast", "stop"]);
  start();
  run("psql", [
    "-h",
    "127.0.0.1",
    "-p",
    String(port),
    "-U",
    "tarn",
    "-d",
    "postgres",
    "-q",
    "-c",
    "CREATE DATABASE tarn",
  ]);
  let running = true;
  return {
    port,
    start: () => {
      start();
      running = true;
    },
    stop: () => {
      if (running) stop();
      running = false;
    },
    remove: () => {
      if (running) stop();
      running = false;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
