import pytest

import talvoris._core as c

# Eight schools: the range of tau starts at its bound 0, where the model refuses to evaluate,
# so the interval of parameter 1 fails while every other parameter's succeeds.
Y = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
SIGMA = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]
TAU_ERROR = "Validation error: tau must be finite and > 0, got 0"


@pytest.fixture(scope="module")
def eight_schools():
    m = c.EightSchoolsModel(Y, SIGMA)
    return m, c.fit(m)


def test_list_form_raises_the_failed_parameter_with_its_index(eight_schools):
    m, r = eight_schools
    with pytest.raises(ValueError) as single:
        c.profile_ci_py(m, r, param_idx=1)
    assert str(single.value) == TAU_ERROR
    with pytest.raises(ValueError) as listed:
        c.profile_ci_py(m, r)
    assert str(listed.value) == "param_idx 1: " + TAU_ERROR
    # The parameters around it still have intervals of their own.
    assert c.profile_ci_py(m, r, param_idx=0)["param_idx"] == 0


def test_list_form_has_one_record_per_parameter():
    m = c.StdNormalModel(3)
    out = c.profile_ci_py(m, c.fit(m))
    assert [d["param_idx"] for d in out] == [0, 1, 2]
