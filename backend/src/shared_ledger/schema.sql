-- Tarn-Monitor shared ledger, schema version 1.
-- The backend applies this itself when its role may create tables; otherwise the database's
-- owner runs it once with psql (see the README). Every statement can run again safely.
-- Money is kept in nano-dollars (bigint) so sums are exact; NULL cost means unknown.

CREATE TABLE IF NOT EXISTS tarn_ledger_meta (
  name text PRIMARY KEY,
  value text NOT NULL
);

-- One row per shared limit: admissions of a limit lock its row, so checks and reservations
-- of the same limit never interleave, on any machine.
CREATE TABLE IF NOT EXISTS tarn_ledger_limits (
  limit_key text PRIMARY KEY
);

-- Reservations of calls in flight, one row per (limit, call), valid until their lease ends.
CREATE TABLE IF NOT EXISTS tarn_ledger_reservations (
  limit_key text NOT NULL,
  reservation_id text NOT NULL,
  machine text NOT NULL,
  usd_nano bigint NOT NULL,
  lease_until timestamptz NOT NULL,
  PRIMARY KEY (limit_key, reservation_id)
);
CREATE INDEX IF NOT EXISTS tarn_ledger_reservations_id ON tarn_ledger_reservations (reservation_id);
CREATE INDEX IF NOT EXISTS tarn_ledger_reservations_lease ON tarn_ledger_reservations (lease_until);

-- Every captured call of every machine, once: row_id is made by the machine when the call
-- ends and travels with every retry, so a replay is a no-op.
CREATE TABLE IF NOT EXISTS tarn_ledger_rows (
  row_id text PRIMARY KEY,
  machine text NOT NULL,
  db_role text NOT NULL DEFAULT current_user,
  time_ms bigint NOT NULL,
  settled_ms bigint NOT NULL,
  provider text NOT NULL,
  model text NOT NULL,
  model_key text NOT NULL,
  project text NOT NULL,          -- '' when the call named no project
  cost_nano bigint,               -- NULL: unknown cost
  tokens bigint NOT NULL,
  status integer NOT NULL,
  blocked boolean NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS tarn_ledger_rows_settled ON tarn_ledger_rows (settled_ms);

-- Settled spend by scope in minute and hour bins (by settlement time), so a window's sum
-- reads whole hours and at most two partial hours of minutes.
CREATE TABLE IF NOT EXISTS tarn_ledger_minutes (
  minute bigint NOT NULL,
  provider text NOT NULL,
  model_key text NOT NULL,
  project text NOT NULL,
  usd_nano bigint NOT NULL,
  known bigint NOT NULL,
  unknown bigint NOT NULL,
  PRIMARY KEY (minute, provider, model_key, project)
);
CREATE TABLE IF NOT EXISTS tarn_ledger_hours (
  hour bigint NOT NULL,
  provider text NOT NULL,
  model_key text NOT NULL,
  project text NOT NULL,
  usd_nano bigint NOT NULL,
  known bigint NOT NULL,
  unknown bigint NOT NULL,
  PRIMARY KEY (hour, provider, model_key, project)
);

-- Settled spend of a scope (NULL part = any) over the minutes [p_from, p_to]: whole hours
-- from the hour bins, the partial hours at both edges from the minute bins, each part one
-- index range. STABLE: it reads with the snapshot of the statement that calls it.
CREATE OR REPLACE FUNCTION tarn_ledger_window(p_provider text, p_model text, p_project text, p_from bigint, p_to bigint)
RETURNS TABLE (usd_nano bigint, known bigint, unknown bigint)
LANGUAGE sql STABLE AS $fn$
  SELECT COALESCE(sum(x.usd_nano), 0)::bigint, COALESCE(sum(x.known), 0)::bigint, COALESCE(sum(x.unknown), 0)::bigint
  FROM (
    SELECT h.usd_nano, h.known, h.unknown FROM tarn_ledger_hours h
    WHERE h.hour >= (p_from + 59) / 60 AND h.hour < (p_to + 1) / 60
      AND (p_provider IS NULL OR h.provider = p_provider) AND (p_model IS NULL OR h.model_key = p_model)
      AND (p_project IS NULL OR h.project = p_project)
    UNION ALL
    SELECT m.usd_nano, m.known, m.unknown FROM tarn_ledger_minutes m
    WHERE m.minute >= p_from
      AND m.minute <= CASE WHEN (p_from + 59) / 60 < (p_to + 1) / 60 THEN (p_from + 59) / 60 * 60 - 1 ELSE p_to END
      AND (p_provider IS NULL OR m.provider = p_provider) AND (p_model IS NULL OR m.model_key = p_model)
      AND (p_project IS NULL OR m.project = p_project)
    UNION ALL
    SELECT m.usd_nano, m.known, m.unknown FROM tarn_ledger_minutes m
    WHERE m.minute >= CASE WHEN (p_from + 59) / 60 < (p_to + 1) / 60 THEN (p_to + 1) / 60 * 60 ELSE p_to + 1 END
      AND m.minute <= p_to
      AND (p_provider IS NULL OR m.provider = p_provider) AND (p_model IS NULL OR m.model_key = p_model)
      AND (p_project IS NULL OR m.project = p_project)
  ) x
$fn$;

-- Checks every limit of a call and reserves its ceiling on all of them, in one transaction.
-- p_limits: [{"key", "provider", "model", "project", "from", "to", "limit"}] (minutes,
-- nano-dollars). Answers {"admitted": bool, "block": null or {"index", "used", "reserved",
-- "known", "unknown"}}; with p_force the call is reserved even when a limit blocks.
CREATE OR REPLACE FUNCTION tarn_ledger_admit(p_reservation text, p_machine text, p_lease_ms bigint, p_own_nano bigint,
                                             p_force boolean, p_limits jsonb)
-- Its statements differ only in their values: one generic plan each, made once per session.
RETURNS jsonb LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan AS $fn$
DECLARE
  l record;
  w record;
  block jsonb := NULL;
BEGIN
  INSERT INTO tarn_ledger_limits (limit_key)
    SELECT DISTINCT e->>'key' FROM jsonb_array_elements(p_limits) e ORDER BY 1
    ON CONFLICT DO NOTHING;
  -- Sorted, so two calls that share several limits cannot wait on each other.
  PERFORM 1 FROM tarn_ledger_limits
    WHERE limit_key IN (SELECT e->>'key' FROM jsonb_array_elements(p_limits) e)
    ORDER BY limit_key FOR UPDATE;
  FOR l IN
    SELECT t.e->>'key' AS key, t.e->>'provider' AS provider, t.e->>'model' AS model, t.e->>'project' AS project,
           (t.e->>'from')::bigint AS from_min, (t.e->>'to')::bigint AS to_min, (t.e->>'limit')::bigint AS limit_nano,
           t.ord - 1 AS idx
    FROM jsonb_array_elements(p_limits) WITH ORDINALITY AS t(e, ord) ORDER BY t.ord
  LOOP
    -- Spend and reservations in one statement, so one snapshot: a settlement that moves a
    -- reservation into spend is seen wholly or not at all.
    SELECT x.usd_nano AS used, x.known, x.unknown,
           (SELECT COALESCE(sum(r.usd_nano), 0) FROM tarn_ledger_reservations r
             WHERE r.limit_key = l.key AND r.lease_until > clock_timestamp())::bigint AS reserved
      INTO w
      FROM tarn_ledger_window(l.provider, l.model, l.project, l.from_min, l.to_min) x;
    IF w.used >= l.limit_nano OR w.used + w.reserved + p_own_nano > l.limit_nano THEN
      block := jsonb_build_object('index', l.idx, 'used', w.used, 'reserved', w.reserved,
                                  'known', w.known, 'unknown', w.unknown);
      EXIT;
    END IF;
  END LOOP;
  IF block IS NOT NULL AND NOT p_force THEN
    RETURN jsonb_build_object('admitted', false, 'block', block);
  END IF;
  INSERT INTO tarn_ledger_reservations (limit_key, reservation_id, machine, usd_nano, lease_until)
    SELECT DISTINCT e->>'key', p_reservation, p_machine, p_own_nano, clock_timestamp() + p_lease_ms * interval '1 millisecond'
    FROM jsonb_array_elements(p_limits) e
    ON CONFLICT DO NOTHING;
  RETURN jsonb_build_object('admitted', true, 'block', block);
END
$fn$;

-- Settles calls and gives back reservations, in one transaction. p_items: [{"reservation",
-- "row_id", "machine", "time_ms", "settled_ms", "provider", "model", "model_key", "project",
-- "cost_nano", "tokens", "status", "blocked"}]; an item without row_id only releases. A row
-- already present is not counted again. Answers how many rows were new.
CREATE OR REPLACE FUNCTION tarn_ledger_settle(p_items jsonb)
RETURNS integer LANGUAGE plpgsql AS $fn$
DECLARE
  added integer;
BEGIN
  WITH input AS (
    SELECT * FROM jsonb_to_recordset(p_items) AS x(reservation text, row_id text, machine text, time_ms bigint,
      settled_ms bigint, provider text, model text, model_key text, project text, cost_nano bigint, tokens bigint,
      status integer, blocked boolean)
  ), ins AS (
    INSERT INTO tarn_ledger_rows (row_id, machine, time_ms, settled_ms, provider, model, model_key, project, cost_nano,
                                  tokens, status, blocked)
    SELECT DISTINCT ON (row_id) row_id, machine, time_ms, settled_ms, provider, model, model_key, project, cost_nano,
           tokens, status, blocked
    FROM input WHERE row_id IS NOT NULL ORDER BY row_id
    ON CONFLICT (row_id) DO NOTHING
    RETURNING provider, model_key, project, settled_ms, cost_nano, blocked
  ), m AS (
    INSERT INTO tarn_ledger_minutes AS b (minute, provider, model_key, project, usd_nano, known, unknown)
    SELECT settled_ms / 60000, provider, model_key, project, COALESCE(sum(cost_nano), 0), count(cost_nano),
           count(*) - count(cost_nano)
    FROM ins WHERE NOT blocked GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (minute, provider, model_key, project) DO UPDATE
      SET usd_nano = b.usd_nano + EXCLUDED.usd_nano, known = b.known + EXCLUDED.known,
          unknown = b.unknown + EXCLUDED.unknown
    RETURNING 1
  ), h AS (
    INSERT INTO tarn_ledger_hours AS b (hour, provider, model_key, project, usd_nano, known, unknown)
    SELECT settled_ms / 3600000, provider, model_key, project, COALESCE(sum(cost_nano), 0), count(cost_nano),
           count(*) - count(cost_nano)
    FROM ins WHERE NOT blocked GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4
    ON CONFLICT (hour, provider, model_key, project) DO UPDATE
      SET usd_nano = b.usd_nano + EXCLUDED.usd_nano, known = b.known + EXCLUDED.known,
          unknown = b.unknown + EXCLUDED.unknown
    RETURNING 1
  ), released AS (
    DELETE FROM tarn_ledger_reservations
    WHERE reservation_id IN (SELECT reservation FROM input WHERE reservation IS NOT NULL)
    RETURNING 1
  )
  SELECT count(*) INTO added FROM ins;
  RETURN added;
END
$fn$;

-- Extends the leases of a machine's calls still in flight; answers how many were found.
CREATE OR REPLACE FUNCTION tarn_ledger_renew(p_ids jsonb, p_lease_ms bigint)
RETURNS integer LANGUAGE plpgsql AS $fn$
DECLARE
  n integer;
BEGIN
  UPDATE tarn_ledger_reservations SET lease_until = clock_timestamp() + p_lease_ms * interval '1 millisecond'
    WHERE reservation_id IN (SELECT jsonb_array_elements_text(p_ids)) AND lease_until > clock_timestamp();
  GET DIAGNOSTICS n = ROW_COUNT;
  -- Leases long past are only clutter; any machine may sweep them.
  DELETE FROM tarn_ledger_reservations WHERE lease_until < clock_timestamp() - interval '10 minutes';
  RETURN n;
END
$fn$;

INSERT INTO tarn_ledger_meta (name, value) VALUES ('schema_version', '1')
  ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value;
