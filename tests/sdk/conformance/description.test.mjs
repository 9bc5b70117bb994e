// sdk/openapi.yaml is a valid OpenAPI 3.1 document, and each of its schemas compiles as JSON Schema 2020-12
// (so that a reference to nothing or a misspelt keyword fails here, not in an adapter author's tool).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Validator } from '@seriousme/openapi-schema-validator';
import { guideText, openApi, sourceDir } from './harness.mjs';
import { schemaAt } from './kit.mjs';

test('the description is a valid OpenAPI 3.1 document', async () => {
    const validator = new Validator();
    const result = await validator.validate(structuredClone(openApi));
    assert.equal(validator.version, '3.1');
    assert.deepEqual(result.errors ?? [], []);
    assert.equal(result.valid, true);
});

test('every schema of the description compiles', () => {
    for (const name of Object.keys(openApi.components.schemas)) {
        assert.doesNotThrow(() => schemaAt(`/components/schemas/${name}`), name);
    }
    for (const name of Object.keys(openApi.components.responses)) {
        assert.doesNotThrow(() => schemaAt(`/components/responses/${name}/content/application~1json/schema`), name);
    }
});

// The guide and each library's README give the one line that turns a Unity yaw into facing_radians; the
// library's example uses that same line, and the kit's library tests check that the example's published facing
// points the way it walks (tests/sdk/libraries/run.sh). So the line an author copies is a checked one.
test("the yaw conversion the READMEs give is the one their examples use", () => {
    const read = (file) => readFileSync(path.join(sourceDir, file), 'utf8');
    const lines = [
        { readme: 'sdk/csharp/README.md', example: 'sdk/csharp/examples/ExampleAdapter.cs', line: /\(90 - [\w.]+\) \* Math\.PI \/ 180/ },
        { readme: 'sdk/python/README.md', example: 'sdk/python/examples/example_adapter.py', line: /math\.radians\(90 - \w+\)/ },
        { readme: 'sdk/c/README.md', example: 'sdk/c/examples/example_adapter.c', line: /\(90 - [\w.>-]+\) \* 3\.14159265358979 \/ 180/ },
    ];
    for (const { readme, example, line } of lines) {
        assert.match(read(readme), line, readme);
        assert.match(read(example), line, example);
        assert.match(guideText, line, `the guide's line for ${readme}`);
    }
});
